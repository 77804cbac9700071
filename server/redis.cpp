/*
 * Keeps one hiredis connection running on an Asio loop and turns its callbacks into coroutine
 * results. Start leads to connect, which ties the context to the loop through a Watch; onConnect
 * then marks it up and, for a subscriber, subscribes. Command parks a coroutine on a timer that
 * its reply cancels, while published messages arrive through onPush. Failures meet in lost, which
 * arranges the next connect for as long as the client is running. The context's data pointer leads
 * back to the client, so whoever gives up a context clears both that pointer and ac_ first.
 */
#include "server/redis.h"

#include <arpa/inet.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/log.h"
#include "core/strings.h"

namespace corvane::rendezvous {

Result<RedisTarget> ParseRedisUrl(const std::string& url) {
  RedisTarget t;
  if (url.starts_with("unix://")) {
    t.path = url.substr(7);
    if (t.path.empty() || t.path[0] != '/') return InvalidArgument("redis url: unix:// needs an absolute path");
    return t;
  }
  if (!url.starts_with("redis://")) return InvalidArgument("redis url: expected redis://IP:PORT or unix:///PATH");
  std::string rest = url.substr(8);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return InvalidArgument("redis url: bad address \"" + rest + "\"");
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address without brackets works too: "::1:6379" gives "::1"
    // and "6379".
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return InvalidArgument("redis url: missing port in \"" + rest + "\"");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Names are refused: resolving one would block the loop.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    return InvalidArgument("redis url: \"" + host + "\" is not a numeric address");
  }
  // The length and digit tests come first so that std::stoi cannot throw: it sees at most 99999,
  // which the range test then refuses.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return InvalidArgument("redis url: bad port \"" + port + "\"");
  }
  t.host = host;
  t.port = std::stoi(port);
  return t;
}

namespace {

// Deep copy, recursing into arrays. hiredis frees its reply once the callback returns, so nothing
// may keep a pointer into it.
RedisValue copyReply(const redisReply* r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      v.kind = RedisValue::Kind::kString;
      v.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      v.kind = RedisValue::Kind::kStatus;
      v.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      v.kind = RedisValue::Kind::kError;
      v.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = RedisValue::Kind::kInteger;
      v.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RedisValue::Kind::kArray;
      v.items.reserve(r->elements);
      for (size_t i = 0; i < r->elements; i++) v.items.push_back(copyReply(r->element[i]));
      break;
    // Nil lands here, and so does any reply type without a case above.
    default:
      v.kind = RedisValue::Kind::kNil;
  }
  return v;
}

}  // namespace

// The socket hiredis made, watched by the loop. hiredis owns the descriptor: it is released, never
// closed, when hiredis cleans up.
struct RedisClient::Watch {
  Watch(Executor ex, int fd, redisAsyncContext* a) : sd(ex, fd), ac(a) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool alive = true;
  // What hiredis currently asks for; the armed flags say whether a wait is outstanding. Keeping
  // them apart stops repeated add calls from stacking waits on the socket.
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;

  // Starts a single one-shot wait, which arms itself again after each event while reading is still
  // wanted. The handler holds w, so the Watch outlives its holder until the wait has finished.
  static void armRead(const std::shared_ptr<Watch>& w) {
    if (!w->alive || !w->wantRead || w->readArmed) return;
    w->readArmed = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [w](boost::system::error_code ec) {
      w->readArmed = false;
      if (!w->alive || ec) return;
      // Tested again because delRead leaves a pending wait in place. The handler may also free the
      // context, in which case cleanup clears alive and the armRead below does nothing.
      if (w->wantRead) redisAsyncHandleRead(w->ac);
      armRead(w);
    });
  }
  static void armWrite(const std::shared_ptr<Watch>& w) {
    if (!w->alive || !w->wantWrite || w->writeArmed) return;
    w->writeArmed = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [w](boost::system::error_code ec) {
      w->writeArmed = false;
      if (!w->alive || ec) return;
      if (w->wantWrite) redisAsyncHandleWrite(w->ac);
      armWrite(w);
    });
  }
  // The pointer given to hiredis is a heap-allocated shared_ptr. Returning a copy keeps the Watch
  // alive for the length of the hook.
  static std::shared_ptr<Watch> of(void* p) { return *static_cast<std::shared_ptr<Watch>*>(p); }
  static void addRead(void* p) {
    auto w = of(p);
    w->wantRead = true;
    armRead(w);
  }
  static void delRead(void* p) { of(p)->wantRead = false; }
  static void addWrite(void* p) {
    auto w = of(p);
    w->wantWrite = true;
    armWrite(w);
  }
  static void delWrite(void* p) { of(p)->wantWrite = false; }
  // Frees the holder made in connect. The local copy keeps the Watch valid to the end, and alive
  // goes false before the cancel so that aborted waits never touch the context.
  static void cleanup(void* p) {
    auto* holder = static_cast<std::shared_ptr<Watch>*>(p);
    auto w = *holder;
    delete holder;
    w->alive = false;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    (void)w->sd.release();
  }
};

// One command waiting for its reply. The timer is the wake-up: the reply cancels it.
struct RedisClient::Call {
  explicit Call(Executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  bool ok = false;  // a reply came (false: the connection went first)
  RedisValue value;

  // Runs once per accepted command and frees the holder made in Command. A null reply means the
  // context is being torn down, which leaves ok false.
  static void onReply(redisAsyncContext*, void* r, void* privdata) {
    auto* holder = static_cast<std::shared_ptr<Call>*>(privdata);
    auto call = *holder;
    delete holder;
    call->done = true;
    if (r != nullptr) {
      call->ok = true;
      call->value = copyReply(static_cast<redisReply*>(r));
    }
    call->timer.cancel();
  }
};

RedisClient::RedisClient(Executor ex, Options opts) : ex_(ex), opts_(std::move(opts)), retryTimer_(ex) {}

// Emptying the shared cell tells a retry handler that is still queued that the client is gone.
RedisClient::~RedisClient() {
  Stop();
  *self_ = nullptr;
}

void RedisClient::Start() {
  if (running_) return;
  running_ = true;
  connect();
}

// Commands in flight end with a null reply when the context is freed. onState is not told, and no
// retry follows.
void RedisClient::Stop() {
  running_ = false;
  retryTimer_.cancel();
  if (ac_ != nullptr) {
    auto* ac = ac_;
    ac_ = nullptr;
    // Must precede redisAsyncFree, which can call onDisconnect: with data null that returns at
    // once instead of reporting a loss.
    ac->data = nullptr;
    connected_ = false;
    subscribed_ = false;
    redisAsyncFree(ac);
  }
}

void RedisClient::connect() {
  if (!running_ || ac_ != nullptr) return;
  const auto& t = opts_.target;
  redisAsyncContext* ac =
      t.path.empty() ? redisAsyncConnect(t.host.c_str(), t.port) : redisAsyncConnectUnix(t.path.c_str());
  if (ac == nullptr) {
    lost("out of memory");
    return;
  }
  // hiredis can return a context that has already failed. It still has to be freed, and its error
  // text copied before that.
  if (ac->err != 0) {
    std::string why = ac->errstr;
    redisAsyncFree(ac);
    lost(why);
    return;
  }
  ac->data = this;
  // Owned by the context from here on; cleanup deletes it.
  auto* holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(ex_, ac->c.fd, ac));
  ac->ev.data = holder;
  ac->ev.addRead = &Watch::addRead;
  ac->ev.delRead = &Watch::delRead;
  ac->ev.addWrite = &Watch::addWrite;
  ac->ev.delWrite = &Watch::delWrite;
  ac->ev.cleanup = &Watch::cleanup;
  // Set after the event hooks, because hiredis asks for a write event while registering this
  // callback.
  redisAsyncSetConnectCallback(ac, &RedisClient::onConnect);
  redisAsyncSetDisconnectCallback(ac, &RedisClient::onDisconnect);
  ac_ = ac;
  // The connection is known to be up at its first write: ask for one.
  Watch::addWrite(holder);
}

void RedisClient::onConnect(const redisAsyncContext* ac, int status) {
  auto* c = static_cast<RedisClient*>(ac->data);
  if (c == nullptr) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this returns.
    const_cast<redisAsyncContext*>(ac)->data = nullptr;
    // Cleared before lost, since connect refuses to run while a context is set.
    c->ac_ = nullptr;
    c->lost(ac->errstr != nullptr ? ac->errstr : "connect failed");
    return;
  }
  c->connected_ = true;
  c->connections_++;
  c->lastWhy_.clear();
  Logf("redis connected");
  c->everUp_ = true;
  if (!c->channel_.empty()) {
    // The callback stays registered for the subscription's life; it finds the client through
    // ac->data, which is cleared before the context goes.
    redisAsyncCommand(const_cast<redisAsyncContext*>(ac), &RedisClient::onPush, nullptr, "SUBSCRIBE %b",
                      c->channel_.data(), c->channel_.size());
  }
  // The subscription has only been requested by now; Subscribed() turns true when onPush sees the
  // confirmation.
  if (c->onState) c->onState(true);
}

void RedisClient::onPush(redisAsyncContext* ac, void* reply, void*) {
  auto* c = static_cast<RedisClient*>(ac->data);
  if (c == nullptr || reply == nullptr) return;
  RedisValue v = copyReply(static_cast<redisReply*>(reply));
  // Pushes are arrays of kind, channel and payload, so a published text is items[2]. An error
  // reply to SUBSCRIBE is not an array and is dropped here.
  if (v.kind != RedisValue::Kind::kArray || v.items.size() < 3) return;
  const std::string& kind = v.items[0].str;
  if (kind == "subscribe") {
    if (!c->subscribed_) Logf("redis: listening on %s", c->channel_.c_str());
    c->subscribed_ = true;
  } else if (kind == "message" && c->onMessage_) {
    c->onMessage_(std::move(v.items[2].str));
  }
}

void RedisClient::onDisconnect(const redisAsyncContext* ac, int) {
  auto* c = static_cast<RedisClient*>(ac->data);
  if (c == nullptr) return;
  const_cast<redisAsyncContext*>(ac)->data = nullptr;
  c->ac_ = nullptr;
  c->lost(ac->err != 0 && ac->errstr != nullptr ? ac->errstr : "connection closed");
}

// Callers have already let go of the context. A connection that was up is reported through
// onState; a failed attempt is just logged.
void RedisClient::lost(const std::string& why) {
  bool wasUp = connected_;
  connected_ = false;
  subscribed_ = false;
  if (wasUp) {
    Logf("redis connection lost: %s", why.c_str());
    lastWhy_ = why;
    if (onState) onState(false);
  } else if (why != lastWhy_) {
    // Once per kind of failure, not once per retry.
    Logf("redis unreachable: %s", why.c_str());
    lastWhy_ = why;
  }
  scheduleRetry();
}

// Waits the same delay each time, without backoff. Setting the expiry cancels an earlier wait, so
// at most one retry is pending.
void RedisClient::scheduleRetry() {
  if (!running_) return;
  retryTimer_.expires_after(opts_.retry);
  // Captures the shared cell rather than this, because the handler can run after the client is
  // destroyed.
  retryTimer_.async_wait([self = self_](boost::system::error_code ec) {
    if (ec || *self == nullptr) return;
    (*self)->connect();
  });
}

Task<Result<RedisValue>> RedisClient::Command(std::vector<std::string> args) {
  if (ac_ == nullptr || !connected_) co_return Unavailable("redis not connected");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    // Pointers into args suffice, as hiredis copies the command into its output buffer during the
    // call. Explicit lengths let arguments contain zero bytes.
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto call = std::make_shared<Call>(ex_);
  auto* holder = new std::shared_ptr<Call>(call);
  if (redisAsyncCommandArgv(ac_, &Call::onReply, holder, static_cast<int>(argv.size()), argv.data(),
                            lens.data()) != REDIS_OK) {
    // hiredis did not take the callback, so onReply will not run to free the holder.
    delete holder;
    errors_++;
    co_return Unavailable("redis: command not sent");
  }
  auto start = Clock::now();
  call->timer.expires_after(opts_.commandTimeout);
  (void)co_await call->timer.async_wait(kUseAwaitable);
  auto self = self_;
  if (*self == nullptr) co_return Cancelled();
  // The flag decides, not the timer's result: a reply that arrives just as the timer expires still
  // counts.
  if (!call->done) {
    // The wait also ends early when the coroutine is cancelled. That says nothing about the
    // server, so the connection stays, and a late reply merely fills the abandoned Call.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Cancelled();
    }
    errors_++;
    // A server that stops answering is taken for gone: drop the connection and make a new one.
    if (ac_ != nullptr) {
      // Detached first so that onDisconnect stays quiet and lost runs once. Freeing also completes
      // the other commands in flight with null replies, so they report a lost connection and do
      // not drop the next one.
      auto* ac = ac_;
      ac_ = nullptr;
      ac->data = nullptr;
      redisAsyncFree(ac);
      lost("no reply in time");
    }
    co_return DeadlineExceeded("redis: no reply in time");
  }
  lastRtt_ = Clock::now() - start;
  if (!call->ok) {
    errors_++;
    co_return Unavailable("redis connection lost");
  }
  co_return std::move(call->value);
}

}  // namespace corvane::rendezvous
