// Secure: the sealed message channel a handshake (proto/handshake.h) ends with. Every message is one
// kind byte and a payload, sealed with AES-256-GCM and sent as one binary message of the MsgConn below.
//
// Message n in each direction uses the nonce 00 00 00 00 || n (8 bytes, big-endian); the counters
// start at 0 and the channel is never re-keyed. A message that fails to open ("@conn.tampered") leaves
// the receive counter where it was, so callers treat it as the end of the session.
//
// Threading: a Secure belongs to its connection's executor; Send, SendJSON and Recv are awaited from
// coroutines running there. Any number of tasks may Send at once: sends are serialised, so the order
// of the counters and the order on the wire agree. Recv is serialised the same way. Sending and
// receiving do not wait for each other.
//
// Ownership: a Secure owns its connection and closes it on Close or destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>

#include "core/async.h"
#include "core/encoding.h"
#include "core/msg_kind.h"
#include "core/msg_conn.h"
#include "core/result.h"
#include "proto/crypto.h"
#include "proto/security_code.h"

namespace corvane {

struct SecureMessage {
  uint8_t kind = 0;
  Bytes payload;
};

inline constexpr Duration kSecureSendTimeout = std::chrono::seconds(60);

class Secure : public std::enable_shared_from_this<Secure> {
 public:
  // sealKey encrypts what this side sends, openKey what it receives (h2v and v2h on the host, the other
  // way round on the viewer). The connection's executor is ex.
  static Result<std::shared_ptr<Secure>> Create(Executor ex, std::shared_ptr<MsgConn> conn, const crypto::Key32& sealKey,
                                                const crypto::Key32& openKey,
                                                Duration sendTimeout = kSecureSendTimeout);

  // Seals kind || payload and writes it with a write deadline of now + the send timeout. The send
  // counter advances even when the write fails, after which the peer can open nothing more. payload
  // must stay valid until the task completes.
  Task<Status> Send(uint8_t kind, std::span<const uint8_t> payload);
  // Sends v as JSON, kind 1, its keys in v's order. This is the session's one JSON sender: a value
  // that cannot be encoded (a string that is not UTF-8) fails with kInvalidArgument without sending.
  Task<Status> SendJSON(const nlohmann::json& v);
  Task<Status> SendJSON(const nlohmann::ordered_json& v);
  // The next sealed message. Text messages are skipped; read errors are returned as they come.
  // Fails with "@conn.tampered" (kDataLoss) when the message does not open, and with "empty message"
  // when it opens to nothing. Read deadlines are the caller's, set through Conn().
  Task<Result<SecureMessage>> Recv();
  // The same, as the plaintext was sealed: the kind byte first, then the payload, in the buffer the
  // message was read into (never empty). For passing a message on whole without copying it.
  Task<Result<Bytes>> RecvPlain();
  // Closes the connection below; pending operations fail with kClosed.
  Status Close();

  MsgConn& Conn() { return *conn_; }

  // The seed of the security code of the handshake that made this channel (proto/security_code.h);
  // nullopt for a channel made otherwise. Set once, right after Create, before the channel is shared.
  const std::optional<SecurityCodeSeed>& CodeSeed() const { return codeSeed_; }
  void SetCodeSeed(const SecurityCodeSeed& seed) { codeSeed_ = seed; }

  ~Secure();
  Secure(const Secure&) = delete;
  Secure& operator=(const Secure&) = delete;

  struct Private;
  Secure(Private, Executor ex, std::shared_ptr<MsgConn> conn, crypto::AesGcm seal, crypto::AesGcm open,
         Duration sendTimeout);

 private:
  Task<Status> sendText(Result<std::string> text);

  std::shared_ptr<MsgConn> conn_;
  crypto::AesGcm sendAead_;
  crypto::AesGcm recvAead_;
  uint64_t sendCtr_ = 0;
  uint64_t recvCtr_ = 0;
  AsyncMutex wmu_;
  AsyncMutex rmu_;
  Duration sendTimeout_;
  Bytes sendBuf_;  // reused under wmu_
  std::optional<SecurityCodeSeed> codeSeed_;
};

}  // namespace corvane
