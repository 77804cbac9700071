// The code-keyed handshake that opens a Secure channel over a MsgConn.
//
//   host -> viewer  hs1 {"t":"hs1","v":3,"pub":..,"nonce":..}
//   viewer -> host  hs2 {"t":"hs2","pub":..,"nonce":..,"proof":..}
//   host -> viewer  hs3 {"t":"hs3","proof":..,"ok":true}   or {"t":"hs3","err":..}
//
// Both sides stretch the shared text (the host code, or a one-time secret) with Argon2id and mix it with
// an X25519 secret; each side proves it holds the same keys, so a wrong code and an impostor host are
// both caught, while the relay in between sees only public values.
//
// Failure texts: "@conn.badCode" (wrong code, on both sides), "@conn.version|<got>|3", "@conn.rejected",
// "@conn.hostAuth", "handshake: unexpected binary message", "handshake: expected <t> got <t>", a
// relay's "error" text verbatim, transport errors unchanged. On any failure the caller closes conn.
//
// Both halves leave the returned channel the seed of its security code (Secure::CodeSeed,
// proto/security_code.h), made from the X25519 secret and the transcript once the peer's proof checked
// out; the slow derivation of the code itself is the caller's, off the I/O thread.
//
// Threading: run from a coroutine on conn's executor. The Argon2id step runs on the worker pool, so
// the I/O thread keeps serving other connections meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/msg_conn.h"
#include "core/result.h"
#include "proto/secure.h"

namespace corvane {

struct HandshakeOptions {
  Duration readTimeout = std::chrono::seconds(30);   // per handshake message read
  Duration writeTimeout = std::chrono::seconds(15);  // per handshake message write
  WorkerPool* pool = nullptr;                        // for the key derivation; nullptr: WorkerPool::Default()
};

// Called once hs2 has arrived. An error is sent to the viewer in hs3 and ends the handshake.
using HandshakeAdmit = std::function<Status()>;
// Called with whether the viewer's proof matched.
using HandshakeReport = std::function<void(bool)>;

// The host's half. The returned channel seals with h2v and opens with v2h. admit and report may be empty.
Task<Result<std::shared_ptr<Secure>>> HostHandshake(std::shared_ptr<MsgConn> conn, std::string code,
                                                    HandshakeAdmit admit, HandshakeReport report,
                                                    HandshakeOptions opts = {});

// The viewer's half. The returned channel seals with v2h and opens with h2v.
Task<Result<std::shared_ptr<Secure>>> ViewerHandshake(std::shared_ptr<MsgConn> conn, std::string code,
                                                      HandshakeOptions opts = {});

}  // namespace corvane
