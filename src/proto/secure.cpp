/*
 * Carries sealed messages over a MsgConn, with a separate key, counter and lock for each
 * direction. The JSON senders go through Send, and Recv builds on RecvPlain, so sealing and
 * opening each happen in one place. The counters are not sent: each end counts for itself, and a
 * message opens only when both counts agree.
 */
#include "proto/secure.h"

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace corvane {

// Defined only here, so other code cannot make one and has to use Create, although the constructor
// is public for make_shared.
struct Secure::Private {};

namespace {

// Fills the last eight bytes from the end backwards: n = 258 gives 01 in iv[10], 02 in iv[11] and
// zero elsewhere.
crypto::AesGcm::Nonce nonceFor(uint64_t n) {
  crypto::AesGcm::Nonce iv{};
  for (int i = 0; i < 8; i++) iv[11 - i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

Error tampered() { return Error(ErrCode::kDataLoss, "@conn.tampered"); }

// A send buffer larger than this is given back after use instead of being kept for the next message.
constexpr size_t kKeepSendBuffer = 4 * 1024 * 1024;

}  // namespace

Result<std::shared_ptr<Secure>> Secure::Create(Executor ex, std::shared_ptr<MsgConn> conn, const crypto::Key32& sealKey,
                                               const crypto::Key32& openKey, Duration sendTimeout) {
  ASSIGN_OR_RETURN(auto seal, crypto::AesGcm::Create(sealKey));
  ASSIGN_OR_RETURN(auto open, crypto::AesGcm::Create(openKey));
  return std::make_shared<Secure>(Private{}, std::move(ex), std::move(conn), std::move(seal), std::move(open),
                                  sendTimeout);
}

Secure::Secure(Private, Executor ex, std::shared_ptr<MsgConn> conn, crypto::AesGcm seal, crypto::AesGcm open,
               Duration sendTimeout)
    : conn_(std::move(conn)),
      sendAead_(std::move(seal)),
      recvAead_(std::move(open)),
      wmu_(ex),
      rmu_(ex),
      sendTimeout_(sendTimeout) {}

Secure::~Secure() {
  if (conn_) conn_->Close();
}

Status Secure::Close() {
  conn_->Close();
  return Ok();
}

Task<Status> Secure::Send(uint8_t kind, std::span<const uint8_t> payload) {
  // Keeps the object alive while the coroutine is suspended. It is declared before the lock, so
  // the lock is released first, while the mutex still exists.
  auto self = shared_from_this();
  auto lock = co_await wmu_.Lock();
  // 2^64 messages will not happen, but a wrapped counter would reuse a nonce, so refuse rather than wrap.
  if (sendCtr_ == UINT64_MAX) co_return Internal("secure: send counter exhausted");
  sendBuf_.resize(1 + payload.size() + crypto::AesGcm::kTagSize);
  Status sealed = sendAead_.Seal(nonceFor(sendCtr_), crypto::ByteView(&kind, 1), payload, sendBuf_.data());
  // Advances before the seal result is checked, so no nonce is used twice, even after a failure.
  sendCtr_++;
  if (!sealed.has_value()) co_return sealed.error();
  // Set while holding the lock, so time spent waiting behind other sends does not count against
  // this one.
  conn_->SetWriteDeadline(Clock::now() + sendTimeout_);
  Status st = co_await conn_->WriteMessage(MsgType::kBinary, sendBuf_);
  if (sendBuf_.capacity() > kKeepSendBuffer) Bytes().swap(sendBuf_);
  co_return st;
}

Task<Status> Secure::SendJSON(const nlohmann::json& v) { return sendText(JsonText(v)); }
Task<Status> Secure::SendJSON(const nlohmann::ordered_json& v) { return sendText(JsonText(v)); }

// Takes the text by value so that it lives in this coroutine's frame until Send is done with it.
Task<Status> Secure::sendText(Result<std::string> text) {
  if (!text.has_value()) co_return text.error();
  co_return co_await Send(kKindJSON, crypto::View(*text));
}

Task<Result<Bytes>> Secure::RecvPlain() {
  auto self = shared_from_this();
  auto lock = co_await rmu_.Lock();
  for (;;) {
    auto r = co_await conn_->ReadMessage();
    if (!r.has_value()) co_return r.error();
    if (r->type != MsgType::kBinary) continue;
    Bytes& data = r->data;
    // Too short to hold a tag; this also keeps the subtraction below from wrapping.
    if (data.size() < crypto::AesGcm::kTagSize) co_return tampered();
    // Opened in place: the plaintext overwrites the ciphertext in the buffer we already own.
    if (!recvAead_.Open(nonceFor(recvCtr_), data, data.data()).has_value()) co_return tampered();
    // Counted before the empty check, so an empty message uses up its number and the next one can
    // still open.
    recvCtr_++;
    size_t n = data.size() - crypto::AesGcm::kTagSize;
    if (n == 0) co_return Error(ErrCode::kInvalidArgument, "empty message");
    data.resize(n);
    co_return std::move(data);
  }
}

Task<Result<SecureMessage>> Secure::Recv() {
  auto plain = co_await RecvPlain();
  if (!plain.has_value()) co_return plain.error();
  SecureMessage m;
  // Index 0 exists because RecvPlain refuses empty plaintexts. The erase then shifts the payload
  // down by one byte.
  m.kind = (*plain)[0];
  plain->erase(plain->begin());
  m.payload = std::move(*plain);
  co_return m;
}

}  // namespace corvane
