#include "proto/handshake.h"

#include "core/strings.h"
#include "proto/internal/hs_msg.h"
#include "proto/internal/key_schedule.h"
#include "proto/security_code.h"

namespace corvane {

using proto::HsMsg;

namespace {

// The same text goes to the viewer in hs3, so both sides end with the same error.
Error badCode() { return Error(ErrCode::kPermissionDenied, "@conn.badCode"); }

// The coroutine keeps references to conn and m, so the caller must hold both until the await
// finishes.
Task<Status> writeHs(MsgConn& conn, const HsMsg& m, Duration timeout) {
  std::string text = proto::EncodeHsMsg(m);
  conn.SetWriteDeadline(Clock::now() + timeout);
  Status st = co_await conn.WriteText(text);
  // Cleared whether or not the write succeeded, so that the handshake's deadline does not cut off
  // later traffic.
  conn.SetWriteDeadline(std::nullopt);
  co_return st;
}

Task<Result<HsMsg>> readHs(MsgConn& conn, const char* want, Duration timeout) {
  conn.SetReadDeadline(Clock::now() + timeout);
  auto r = co_await conn.ReadMessage();
  conn.SetReadDeadline(std::nullopt);
  if (!r.has_value()) co_return r.error();
  if (r->type == MsgType::kBinary) co_return InvalidArgument("handshake: unexpected binary message");
  CO_ASSIGN_OR_RETURN(HsMsg m, proto::DecodeHsMsg(AsText(r->data)));
  // Tested before the expected type, since a relay error can arrive in place of any message and
  // would otherwise be reported as a wrong one.
  if (m.t == "error") {
    // The relay's text is the error as it stands; an empty one would leave the user with nothing.
    co_return Error(ErrCode::kUnavailable, m.err.empty() ? "handshake: error from relay" : m.err);
  }
  if (m.t != want) co_return InvalidArgument(StrFormat("handshake: expected %s got %s", want, m.t.c_str()));
  co_return m;
}

// The slow part, on the worker pool: everything it needs is copied in, nothing is shared. The job is a
// named local (g++ 12 coroutine temporaries: see core/async.h).
Task<Result<proto::SessionKeys>> deriveOnPool(WorkerPool* pool, crypto::Key32 shared, std::string code,
                                              Bytes transcript) {
  // A null pool selects the process default.
  WorkerPool& p = pool ? *pool : WorkerPool::Default();
  // Mutable because the job wipes its own copies of the secret and the code once the keys exist.
  auto job = [s = shared, c = std::move(code), t = std::move(transcript)]() mutable {
    auto keys = proto::DeriveSessionKeys(s, c, t);
    crypto::Wipe(s.data(), s.size());
    crypto::Wipe(c.data(), c.size());
    return keys;
  };
  // The job already has its copy, so this one can go before the coroutine suspends; the caller
  // wipes its own after the await.
  crypto::Wipe(shared.data(), shared.size());
  co_return co_await p.Run(std::move(job));
}

Result<crypto::Key32> sharedSecret(const crypto::Key32& priv, const Bytes& peerPub) {
  if (peerPub.size() != 32) return InvalidArgument("handshake: public key must be 32 bytes");
  auto s = crypto::X25519(priv, peerPub);
  if (!s.has_value()) return s.error().wrap("handshake");
  return s;
}

}  // namespace

Task<Result<std::shared_ptr<Secure>>> HostHandshake(std::shared_ptr<MsgConn> conn, std::string code,
                                                    HandshakeAdmit admit, HandshakeReport report,
                                                    HandshakeOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  CO_ASSIGN_OR_RETURN(auto kp, crypto::X25519Generate());
  Bytes nonce(proto::kNonceSize);
  CO_RETURN_IF_ERROR(crypto::Random(nonce));

  HsMsg hs1;
  hs1.t = "hs1";
  hs1.v = proto::kProtocolVersion;
  hs1.pub.assign(kp.pub.begin(), kp.pub.end());
  hs1.nonce = nonce;
  CO_RETURN_IF_ERROR(co_await writeHs(*conn, hs1, opts.writeTimeout));

  CO_ASSIGN_OR_RETURN(HsMsg hs2, co_await readHs(*conn, "hs2", opts.readTimeout));

  if (admit) {
    Status admitted = admit();
    if (!admitted.has_value()) {
      HsMsg refusal;
      refusal.t = "hs3";
      refusal.err = admitted.error().text();
      (void)co_await writeHs(*conn, refusal, opts.writeTimeout);  // the refusal stands even if unsent
      co_return admitted.error();
    }
  }

  CO_ASSIGN_OR_RETURN(crypto::Key32 shared, sharedSecret(kp.priv, hs2.pub));
  CO_ASSIGN_OR_RETURN(Bytes transcript, proto::BuildTranscript(kp.pub, nonce, hs2.pub, hs2.nonce));
  auto seed = MakeSecurityCodeSeed(shared, transcript);
  auto keys = co_await deriveOnPool(opts.pool, shared, code, std::move(transcript));
  crypto::Wipe(shared.data(), shared.size());
  if (!seed.has_value()) co_return seed.error();
  if (!keys.has_value()) co_return keys.error();
  CO_ASSIGN_OR_RETURN(crypto::Key32 expected, proto::ViewerProof(*keys));

  if (!crypto::ConstantTimeEqual(hs2.proof, expected)) {
    if (report) report(false);
    HsMsg refusal;
    refusal.t = "hs3";
    refusal.err = "@conn.badCode";
    (void)co_await writeHs(*conn, refusal, opts.writeTimeout);
    co_return badCode();
  }
  if (report) report(true);

  CO_ASSIGN_OR_RETURN(crypto::Key32 proof, proto::HostProof(*keys));
  HsMsg hs3;
  hs3.t = "hs3";
  hs3.proof.assign(proof.begin(), proof.end());
  hs3.ok = true;
  CO_RETURN_IF_ERROR(co_await writeHs(*conn, hs3, opts.writeTimeout));
  CO_ASSIGN_OR_RETURN(auto sec, Secure::Create(ex, std::move(conn), keys->h2v, keys->v2h));
  sec->SetCodeSeed(*seed);
  co_return sec;
}

Task<Result<std::shared_ptr<Secure>>> ViewerHandshake(std::shared_ptr<MsgConn> conn, std::string code,
                                                      HandshakeOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  CO_ASSIGN_OR_RETURN(HsMsg hs1, co_await readHs(*conn, "hs1", opts.readTimeout));
  if (hs1.v != proto::kProtocolVersion) {
    co_return Error(ErrCode::kFailedPrecondition, StrFormat("@conn.version|%d|%d", hs1.v, proto::kProtocolVersion));
  }

  CO_ASSIGN_OR_RETURN(auto kp, crypto::X25519Generate());
  CO_ASSIGN_OR_RETURN(crypto::Key32 shared, sharedSecret(kp.priv, hs1.pub));
  Bytes nonce(proto::kNonceSize);
  CO_RETURN_IF_ERROR(crypto::Random(nonce));

  CO_ASSIGN_OR_RETURN(Bytes transcript, proto::BuildTranscript(hs1.pub, hs1.nonce, kp.pub, nonce));
  auto seed = MakeSecurityCodeSeed(shared, transcript);
  auto keys = co_await deriveOnPool(opts.pool, shared, code, std::move(transcript));
  crypto::Wipe(shared.data(), shared.size());
  if (!seed.has_value()) co_return seed.error();
  if (!keys.has_value()) co_return keys.error();
  CO_ASSIGN_OR_RETURN(crypto::Key32 proof, proto::ViewerProof(*keys));

  HsMsg hs2;
  hs2.t = "hs2";
  hs2.pub.assign(kp.pub.begin(), kp.pub.end());
  hs2.nonce = nonce;
  hs2.proof.assign(proof.begin(), proof.end());
  CO_RETURN_IF_ERROR(co_await writeHs(*conn, hs2, opts.writeTimeout));

  CO_ASSIGN_OR_RETURN(HsMsg hs3, co_await readHs(*conn, "hs3", opts.readTimeout));
  if (!hs3.ok) {
    if (hs3.err.empty()) co_return Error(ErrCode::kPermissionDenied, "@conn.rejected");
    co_return Error(ErrCode::kPermissionDenied, hs3.err);
  }
  CO_ASSIGN_OR_RETURN(crypto::Key32 expected, proto::HostProof(*keys));
  if (!crypto::ConstantTimeEqual(hs3.proof, expected)) co_return Error(ErrCode::kPermissionDenied, "@conn.hostAuth");
  CO_ASSIGN_OR_RETURN(auto sec, Secure::Create(ex, std::move(conn), keys->v2h, keys->h2v));
  sec->SetCodeSeed(*seed);
  co_return sec;
}

}  // namespace corvane
