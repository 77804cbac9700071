#include "server/ai/shared_quota.h"

#include <vector>

#include "core/log.h"

namespace corvane::rendezvous::ai {
namespace {

constexpr int kComputerTtl = 2 * 86400;
constexpr int kAddressTtl = 32 * 86400;

// KEYS: the computer's count, then the address keys' counts. ARGV: computer allowance, computer ttl,
// address ttl, then one allowance per address key. 0: counted; 1: the computer's allowance is spent;
// 2: an address key's is (nothing counted then).
constexpr const char* kTakeScript = R"lua(
if tonumber(redis.call('GET', KEYS[1]) or '0') >= tonumber(ARGV[1]) then return 1 end
for i = 2, #KEYS do
  if tonumber(redis.call('GET', KEYS[i]) or '0') >= tonumber(ARGV[2 + i]) then return 2 end
end
for i = 1, #KEYS do
  if redis.call('INCR', KEYS[i]) == 1 then
    if i == 1 then redis.call('EXPIRE', KEYS[i], ARGV[2]) else redis.call('EXPIRE', KEYS[i], ARGV[3]) end
  end
end
return 0
)lua";

// KEYS: counts to give one call back to (none goes below zero).
constexpr const char* kRefundScript = R"lua(
for i = 1, #KEYS do
  if tonumber(redis.call('GET', KEYS[i]) or '0') > 0 then redis.call('DECR', KEYS[i]) end
end
return 1
)lua";

}  // namespace

SharedQuota::SharedQuota(Executor ex, RedisClient& redis, Quota::Limits limits)
    : ex_(ex), redis_(redis), quota_(limits), limits_(limits) {}

std::string SharedQuota::computerKey(const std::string& computer, SysTime now) const {
  return "ai:c:" + computer + ":" + std::to_string(Quota::DayOf(now));
}

std::string SharedQuota::addressKey(const std::string& key, SysTime now) const {
  return "ai:a:" + key + ":" + std::to_string(Quota::MonthOf(now));
}

Task<Quota::Verdict> SharedQuota::Take(std::string computer, std::string ip, SysTime now) {
  if (!redis_.Connected()) co_return Quota::Verdict::kOk;
  std::vector<std::string> keys{computerKey(computer, now)};
  std::vector<std::string> limits;
  for (const auto& [key, limit] : quota_.Charged(ip)) {
    keys.push_back(addressKey(key, now));
    limits.push_back(std::to_string(limit));
  }
  // (Built word by word: brace lists of literals inside coroutines are miscompiled by g++ 12.)
  std::vector<std::string> args;
  args.emplace_back("EVAL");
  args.emplace_back(kTakeScript);
  args.push_back(std::to_string(keys.size()));
  args.insert(args.end(), keys.begin(), keys.end());
  args.push_back(std::to_string(limits_.perComputerPerDay));
  args.push_back(std::to_string(kComputerTtl));
  args.push_back(std::to_string(kAddressTtl));
  args.insert(args.end(), limits.begin(), limits.end());
  auto alive = alive_;
  auto r = co_await redis_.Command(std::move(args));
  if (!*alive || !r.has_value() || r->kind != RedisValue::Kind::kInteger) co_return Quota::Verdict::kOk;
  if (r->integer == 1) co_return Quota::Verdict::kComputer;
  if (r->integer == 2) co_return Quota::Verdict::kAddress;
  co_return Quota::Verdict::kOk;
}

void SharedQuota::Refund(const std::string& computer, const std::string& ip, SysTime now) {
  if (!redis_.Connected()) return;
  std::vector<std::string> keys{computerKey(computer, now)};
  for (const auto& [key, limit] : quota_.Charged(ip)) keys.push_back(addressKey(key, now));
  std::vector<std::string> args{"EVAL", kRefundScript, std::to_string(keys.size())};
  args.insert(args.end(), keys.begin(), keys.end());
  Spawn(ex_,
        [](RedisClient& redis, std::shared_ptr<bool> alive, std::vector<std::string> args) -> Task<void> {
          if (!*alive) co_return;
          auto r = co_await redis.Command(std::move(args));
          if (*alive && r.has_value() && r->kind == RedisValue::Kind::kError) {
            Logf("shared ai allowance: %s", r->str.c_str());
          }
        }(redis_, alive_, std::move(args)),
        "shared ai refund");
}

Task<bool> SharedQuota::HasLeft(std::string computer, SysTime now) {
  if (!redis_.Connected()) co_return true;
  std::vector<std::string> args;
  args.emplace_back("GET");
  args.push_back(computerKey(computer, now));
  auto alive = alive_;
  auto r = co_await redis_.Command(std::move(args));
  if (!*alive || !r.has_value() || r->kind != RedisValue::Kind::kString) co_return true;
  co_return std::atoll(r->str.c_str()) < limits_.perComputerPerDay;
}

}  // namespace corvane::rendezvous::ai
