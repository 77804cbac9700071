// RedisClient: one connection to a Redis server, driven by the server's Asio loop through hiredis'
// asynchronous context (its read/write hooks become waits on the socket; no thread of its own and no
// blocking call). The connection is remade in the background after it is lost.
//
// Threading: every member is used on the executor given to the constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"

struct redisAsyncContext;

namespace corvane::rendezvous {

// One reply, copied out of hiredis.
struct RedisValue {
  enum class Kind { kNil, kString, kInteger, kArray, kStatus, kError };
  Kind kind = Kind::kNil;
  std::string str;          // kString, kStatus, kError
  long long integer = 0;    // kInteger
  std::vector<RedisValue> items;  // kArray
  bool IsNil() const { return kind == Kind::kNil; }
};

// Where the server is: "redis://IP:PORT" (a numeric address: no name lookups on the loop) or
// "unix:///path/to/socket".
struct RedisTarget {
  std::string host;  // empty for a socket path
  int port = 0;
  std::string path;
};
Result<RedisTarget> ParseRedisUrl(const std::string& url);

class RedisClient {
 public:
  struct Options {
    RedisTarget target;
    Duration commandTimeout = std::chrono::seconds(1);  // a reply must come within this
    Duration retry = std::chrono::milliseconds(500);    // wait before remaking a lost connection
  };
  RedisClient(Executor ex, Options opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Starts connecting; the client keeps a connection up from here until Stop.
  void Start();
  void Stop();
  bool Connected() const { return connected_; }

  // Runs one command. Fails with kUnavailable when there is no connection, DeadlineExceeded when the
  // reply is late (the connection is then dropped and remade: a server that stops answering is taken
  // for gone). A Redis error reply is a value of kind kError, not a failure.
  Task<Result<RedisValue>> Command(std::vector<std::string> args);

  // Told when the connection comes up (true) or is lost (false).
  std::function<void(bool up)> onState;

  // Makes this a subscriber: every connection it makes subscribes to channel, and each message
  // published there is handed to onMessage. Call before Start; such a client runs no Command.
  // Messages published while the connection is down are lost (Redis keeps none).
  void SetSubscription(std::string channel, std::function<void(std::string)> onMessage) {
    channel_ = std::move(channel);
    onMessage_ = std::move(onMessage);
  }
  // Whether the subscription is in place (confirmed by the server) on the current connection.
  bool Subscribed() const { return subscribed_; }

  uint64_t errors() const { return errors_; }
  // Counts the connections made: a change means the server may have lost what it held.
  uint64_t connections() const { return connections_; }
  // The last command's round trip.
  Duration lastRoundTrip() const { return lastRtt_; }

  struct Watch;
  struct Call;

 private:
  void connect();
  void lost(const std::string& why);
  void scheduleRetry();
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onDisconnect(const redisAsyncContext* ac, int status);
  static void onPush(redisAsyncContext* ac, void* reply, void* privdata);

  Executor ex_;
  Options opts_;
  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  bool running_ = false;
  bool everUp_ = false;
  std::string lastWhy_;
  uint64_t errors_ = 0;
  uint64_t connections_ = 0;
  Duration lastRtt_{};
  std::string channel_;
  std::function<void(std::string)> onMessage_;
  bool subscribed_ = false;
  asio::steady_timer retryTimer_;
  std::shared_ptr<RedisClient*> self_ = std::make_shared<RedisClient*>(this);
};

}  // namespace corvane::rendezvous
