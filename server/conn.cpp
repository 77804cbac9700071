/*
 * Joins the pieces ReadSome delivers into one whole message, testing limit before each piece is
 * appended, so msg does not grow past a nonzero limit.
 */
#include "server/conn.h"

namespace corvane::rendezvous {

Task<Result<Message>> ServerConn::ReadMessage(size_t limit) {
  Message msg;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await ReadSome(buf);
    if (!r.has_value()) co_return r.error();
    msg.type = r->text ? MsgType::kText : MsgType::kBinary;
    if (limit != 0 && msg.data.size() + r->n > limit) {
      Close(kCloseTooBig);
      co_return Error(ErrCode::kResourceExhausted, "message too big");
    }
    msg.data.insert(msg.data.end(), buf, buf + r->n);
    if (r->fin) co_return msg;
  }
}

}  // namespace corvane::rendezvous
