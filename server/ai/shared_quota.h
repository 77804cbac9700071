// The AI allowances of a cluster's nodes, in Redis, so that a computer or an address gets the same
// allowance whichever node answers it. Beside each node's own Quota (which keeps counting alone, and is
// all there is while Redis is away):
//   ai:c:<computer>:<day>    calls of a computer on a UTC day (expires after two days);
//   ai:a:<key>:<month>       calls under an address key in a month (expires after 32 days).
// A call is counted only when every one of its counts has allowance left, in one script.
//
// Threading: the executor's thread only.
#pragma once

#include <memory>
#include <string>

#include "core/async.h"
#include "server/ai/quota.h"
#include "server/redis.h"

namespace corvane::rendezvous::ai {

class SharedQuota {
 public:
  SharedQuota(Executor ex, RedisClient& redis, Quota::Limits limits);
  ~SharedQuota() { *alive_ = false; }

  // Counts one call as Quota::Take does, across the cluster. kOk when Redis does not answer: the
  // node's own Quota still holds.
  Task<Quota::Verdict> Take(std::string computer, std::string ip, SysTime now);
  // Gives back a call taken in the same period. Returns at once.
  void Refund(const std::string& computer, const std::string& ip, SysTime now);
  // Whether the computer has calls left today across the cluster; true when Redis does not answer.
  Task<bool> HasLeft(std::string computer, SysTime now);

 private:
  std::string computerKey(const std::string& computer, SysTime now) const;
  std::string addressKey(const std::string& key, SysTime now) const;

  Executor ex_;
  RedisClient& redis_;
  Quota quota_;  // for the limits and the address keys charged
  Quota::Limits limits_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::rendezvous::ai
