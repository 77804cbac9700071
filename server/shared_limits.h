// Guessing limits shared by the nodes of a cluster, in Redis, so that an attacker gets the same budget
// whichever node answers. Beside each node's own GuessLimiter (which keeps counting alone, and is all
// there is while Redis is away):
//   guess:n:<level>:<key>  failures of an address key inside the window (INCR, expiry set by the
//                          first failure, both in one script);
//   guess:b:<level>:<key>  present while the key is blocked (set when the count reaches the key's
//                          threshold, expires after the block);
//   guess:u:<level>:<key>:<code>
//                          present while an address key's failure for an unknown code counts (it
//                          counts once per window);
//   guess:n:code:<code>    failures against a registered code; past its threshold the code is guarded: only
//                          viewers with no failure on record pass, one per guard interval
//                          (guess:g:<code>, SET NX with that expiry).
//
// Threading: the executor's thread only.
#pragma once

#include <string>

#include "core/async.h"
#include "server/guess_limiter.h"
#include "server/redis.h"

namespace corvane::rendezvous {

class SharedGuessLimits {
 public:
  SharedGuessLimits(Executor ex, RedisClient& redis, GuessLimiter::Limits limits);

  // kAllow, kBlocked or kCodeGuarded for a connect from ip to code (code may be empty). kAllow too
  // when Redis does not answer: the node's own limiter still holds.
  Task<GuessLimiter::Verdict> Check(std::string ip, std::string code);
  // Counts one failure under every key of ip (an unknown code once per key inside the window, as
  // GuessLimiter::RecordFailure does) and, for a registered code, under code. Returns at once.
  void RecordFailure(const std::string& ip, const std::string& code,
                     GuessLimiter::CodeKind kind = GuessLimiter::CodeKind::kRegistered);

 private:
  Executor ex_;
  RedisClient& redis_;
  GuessLimiter::Limits limits_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~SharedGuessLimits() { *alive_ = false; }
};

}  // namespace corvane::rendezvous
