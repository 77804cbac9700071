#include "server/shared_limits.h"

#include <vector>

#include "core/log.h"

namespace corvane::rendezvous {
namespace {

// KEYS: count keys, then block keys, then (when ARGV[3] is '1') one seen-key per count key. ARGV:
// window seconds, block seconds, has seen-keys, then one threshold per count key. A count reaching its
// threshold sets its block key. A seen-key is the pair of an address key and an unknown code: a count
// whose seen-key is already there (that address key asked for that code inside the window) is not
// counted again.
constexpr const char* kRecordScript = R"lua(
local seen = ARGV[3] == '1'
local n = #KEYS / 2
if seen then n = #KEYS / 3 end
for i = 1, n do
  local fresh = true
  if seen then fresh = redis.call('SET', KEYS[2 * n + i], '1', 'NX', 'EX', ARGV[1]) end
  if fresh then
    local c = redis.call('INCR', KEYS[i])
    if c == 1 then redis.call('EXPIRE', KEYS[i], ARGV[1]) end
    local limit = tonumber(ARGV[3 + i])
    if limit > 0 and c >= limit then
      redis.call('SET', KEYS[n + i], '1', 'EX', ARGV[2])
      redis.call('DEL', KEYS[i])
    end
  end
end
return 1
)lua";

// KEYS: the address's block keys, its narrowest count key, the code's count key and guard key (the
// last three may be missing, ARGV[1] = '1' when they are given). ARGV: has code, code threshold,
// guard seconds. 0: allowed, 1: blocked, 2: the code is guarded.
constexpr const char* kCheckScript = R"lua(
local n = #KEYS
if ARGV[1] == '1' then n = n - 3 end
for i = 1, n do
  if redis.call('EXISTS', KEYS[i]) == 1 then return 1 end
end
if ARGV[1] ~= '1' then return 0 end
local fails = tonumber(redis.call('GET', KEYS[n + 2]) or '0')
if fails < tonumber(ARGV[2]) then return 0 end
if redis.call('EXISTS', KEYS[n + 1]) == 1 then return 2 end
if redis.call('SET', KEYS[n + 3], '1', 'NX', 'EX', ARGV[3]) then return 0 end
return 2
)lua";

std::string levelName(AddrLevel l) { return std::to_string(static_cast<int>(l)); }

long long seconds(GuessLimiter::Duration d) {
  return std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

SharedGuessLimits::SharedGuessLimits(Executor ex, RedisClient& redis, GuessLimiter::Limits limits)
    : ex_(ex), redis_(redis), limits_(limits) {}

Task<GuessLimiter::Verdict> SharedGuessLimits::Check(std::string ip, std::string code) {
  if (!redis_.Connected()) co_return GuessLimiter::Verdict::kAllow;
  auto keys = AddressKeys(ip);
  // (Built word by word: brace lists of literals inside coroutines are miscompiled by g++ 12.)
  std::vector<std::string> args;
  args.emplace_back("EVAL");
  args.emplace_back(kCheckScript);
  args.emplace_back();
  for (const auto& k : keys) args.push_back("guess:b:" + levelName(k.level) + ":" + k.key);
  const bool hasCode = !code.empty();
  if (hasCode) {
    args.push_back("guess:n:" + levelName(keys.front().level) + ":" + keys.front().key);
    args.push_back("guess:n:code:" + code);
    args.push_back("guess:g:" + code);
  }
  args[2] = std::to_string(args.size() - 3);
  args.push_back(hasCode ? "1" : "0");
  args.push_back(std::to_string(limits_.perCode));
  args.push_back(std::to_string(seconds(limits_.guardInterval)));
  auto alive = alive_;
  auto r = co_await redis_.Command(std::move(args));
  if (!*alive || !r.has_value() || r->kind != RedisValue::Kind::kInteger) co_return GuessLimiter::Verdict::kAllow;
  if (r->integer == 1) co_return GuessLimiter::Verdict::kBlocked;
  if (r->integer == 2) co_return GuessLimiter::Verdict::kCodeGuarded;
  co_return GuessLimiter::Verdict::kAllow;
}

void SharedGuessLimits::RecordFailure(const std::string& ip, const std::string& code, GuessLimiter::CodeKind kind) {
  if (!redis_.Connected()) return;
  auto keys = AddressKeys(ip);
  // As in each node's own limiter: an unknown code counts once per address key inside the window, a
  // registered one every time (and against the code too); a malformed one (empty) every time.
  const bool unknown = kind == GuessLimiter::CodeKind::kUnknown && !code.empty();
  std::vector<std::string> counts, blocks, seen, limits;
  for (const auto& k : keys) {
    counts.push_back("guess:n:" + levelName(k.level) + ":" + k.key);
    blocks.push_back("guess:b:" + levelName(k.level) + ":" + k.key);
    if (unknown) seen.push_back("guess:u:" + levelName(k.level) + ":" + k.key + ":" + code);
    limits.push_back(std::to_string(limits_.perLevel[static_cast<int>(k.level)]));
  }
  if (!code.empty() && kind == GuessLimiter::CodeKind::kRegistered) {
    // A code is never blocked, only guarded: its count keeps going (threshold 0: no block key).
    counts.push_back("guess:n:code:" + code);
    blocks.push_back("guess:b:code:" + code);
    limits.push_back("0");
  }
  std::vector<std::string> args{"EVAL", kRecordScript, std::to_string(counts.size() + blocks.size() + seen.size())};
  args.insert(args.end(), counts.begin(), counts.end());
  args.insert(args.end(), blocks.begin(), blocks.end());
  args.insert(args.end(), seen.begin(), seen.end());
  args.push_back(std::to_string(seconds(limits_.window)));
  args.push_back(std::to_string(seconds(limits_.block)));
  args.push_back(unknown ? "1" : "0");
  args.insert(args.end(), limits.begin(), limits.end());
  Spawn(ex_,
        [](RedisClient& redis, std::shared_ptr<bool> alive, std::vector<std::string> args) -> Task<void> {
          if (!*alive) co_return;
          auto r = co_await redis.Command(std::move(args));
          if (*alive && r.has_value() && r->kind == RedisValue::Kind::kError) {
            Logf("shared guessing limits: %s", r->str.c_str());
          }
        }(redis_, alive_, std::move(args)),
        "shared guess count");
}

}  // namespace corvane::rendezvous
