/*
 * Counts running calls against a server-wide limit, a per-computer limit and limits per address
 * key, and queues the calls that do not fit. A place is counted by take, either directly in Try or
 * in grant on behalf of a waiter, and release undoes exactly that through the same Holder. Each
 * path that frees a place runs grant afterwards, so waiters advance without polling. A granted
 * waiter keeps its place counted until Claim turns it into a Ticket or Cancel gives it up.
 */
#include "server/ai/call_gate.h"

#include <algorithm>

namespace corvane::rendezvous::ai {

CallGate::Limits CallGate::ForTotal(int total, int perComputer) {
  Limits l;
  total = std::max(1, total);
  // Integer division can reach 0, which would mean "no limit" in perLevel, hence the floor of 1. A
  // total of 16 gives 4, 6 and 8; a total of 2 gives 1, 1 and 1.
  const int addr = std::max(1, total / 4), net56 = std::max(1, total * 3 / 8), net48 = std::max(1, total / 2);
  l.total = total;
  l.perComputer = std::max(1, perComputer);
  l.perLevel[static_cast<int>(AddrLevel::kV4Addr)] = addr;
  l.perLevel[static_cast<int>(AddrLevel::kV4Net24)] = 0;  // often a carrier's NAT pool
  l.perLevel[static_cast<int>(AddrLevel::kV6Net64)] = addr;
  l.perLevel[static_cast<int>(AddrLevel::kV6Net56)] = net56;
  l.perLevel[static_cast<int>(AddrLevel::kV6Net48)] = net48;
  l.perLevel[static_cast<int>(AddrLevel::kOther)] = addr;
  l.waitingPerGroup = std::max(1, total / 4);
  l.waitingTotal = 4 * total;
  return l;
}

CallGate::Holder CallGate::holderOf(const std::string& computer, const std::string& ip) const {
  Holder h;
  h.computer = computer;
  for (auto& k : AddressKeys(ip)) {
    const int limit = limits_.perLevel[static_cast<int>(k.level)];
    // The line's group: an IPv4 address (not its /24), an IPv6 /48 (the keys come narrowest first).
    if (h.group.empty() || k.level == AddrLevel::kV6Net48) h.group = k.key;
    // Must come after the group is copied, because the key is moved away here. Levels with limit 0
    // are left out, so they are neither checked nor counted.
    if (limit > 0) h.keys.emplace_back(std::move(k.key), limit);
  }
  return h;
}

bool CallGate::fits(const Holder& h) const {
  if (running_ >= limits_.total) return false;
  if (auto it = byComputer_.find(h.computer); it != byComputer_.end() && it->second >= limits_.perComputer)
    return false;
  for (const auto& [key, limit] : h.keys) {
    if (auto it = byKey_.find(key); it != byKey_.end() && it->second >= limit) return false;
  }
  return true;
}

void CallGate::take(const Holder& h) {
  running_++;
  byComputer_[h.computer]++;
  for (const auto& [key, limit] : h.keys) byKey_[key]++;
}

void CallGate::release(const Holder& h) {
  running_--;
  auto down = [](std::unordered_map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    // Erasing at zero keeps the maps to computers and keys with calls running, instead of one
    // entry for every address ever seen.
    if (it != m.end() && --it->second <= 0) m.erase(it);
  };
  down(byComputer_, h.computer);
  for (const auto& [key, limit] : h.keys) down(byKey_, key);
}

CallGate::Ticket CallGate::Try(const std::string& computer, const std::string& ip) {
  Holder h = holderOf(computer, ip);
  if (!fits(h)) return Ticket();
  take(h);
  return Ticket(this, std::move(h));
}

uint64_t CallGate::Wait(const std::string& computer, const std::string& ip, std::function<void()> wake) {
  if (waiters_.size() >= static_cast<size_t>(limits_.waitingTotal)) return 0;
  Holder h = holderOf(computer, ip);
  auto& line = lines_[h.group];
  if (line.size() >= static_cast<size_t>(limits_.waitingPerGroup)) return 0;
  // Only a group whose line was empty is added, so each group stands in turn_ once and gets one
  // chance per pass.
  if (line.empty()) turn_.push_back(h.group);
  const uint64_t id = nextId_++;
  line.push_back(id);
  waiters_.emplace(id, Waiter{std::move(h), std::move(wake), false});
  // A place may be free for it already (it was refused by a limit of its own that is shared with
  // nobody waiting, and that place came free in between): nothing frees it later otherwise.
  grant();
  // The wake callback may already have run inside grant, before the caller learns this number.
  return id;
}

CallGate::Ticket CallGate::Claim(uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end() || !it->second.granted) return Ticket();
  // No take here: grant already counted the place, and the ticket only assumes the duty to release
  // it.
  Ticket t(this, std::move(it->second.h));
  waiters_.erase(it);
  return t;
}

void CallGate::dropFromLine(uint64_t id, const std::string& group) {
  auto line = lines_.find(group);
  if (line == lines_.end()) return;
  std::erase(line->second, id);
  if (line->second.empty()) {
    lines_.erase(line);
    std::erase(turn_, group);
  }
}

void CallGate::Cancel(uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  if (w.granted) {
    release(w.h);
    grant();
  } else {
    dropFromLine(id, w.h.group);
  }
}

void CallGate::grant() {
  std::vector<std::function<void()>> woken;
  // Passes over the groups in turn; a pass that places nobody ends it.
  for (bool placed = true; placed && running_ < limits_.total && !turn_.empty();) {
    placed = false;
    // The count is fixed at the start of the pass, so groups put back at the end wait for the next
    // one. With two places free, three calls waiting in A and one in B, all fitting, A's oldest
    // and B's call are placed.
    for (size_t n = turn_.size(); n > 0 && running_ < limits_.total; n--) {
      std::string group = std::move(turn_.front());
      turn_.pop_front();
      auto& line = lines_[group];
      for (auto id = line.begin(); id != line.end(); ++id) {
        Waiter& w = waiters_.at(*id);
        if (!fits(w.h)) continue;
        take(w.h);
        w.granted = true;
        woken.push_back(std::move(w.wake));
        line.erase(id);
        placed = true;
        break;
      }
      if (line.empty()) {
        lines_.erase(group);
      } else {
        turn_.push_back(std::move(group));
      }
    }
  }
  // Callbacks run only once the lines and counts are settled.
  for (auto& wake : woken) {
    if (wake) wake();
  }
}

void CallGate::Ticket::giveBack() {
  if (!gate_) return;
  CallGate* g = gate_;
  // Cleared first, so a second giveBack does nothing and the place is released once.
  gate_ = nullptr;
  g->release(h_);
  g->grant();
}

CallGate::Ticket& CallGate::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    giveBack();
    gate_ = o.gate_;
    h_ = std::move(o.h_);
    o.gate_ = nullptr;
  }
  return *this;
}

CallGate::Ticket::~Ticket() {
  giveBack();
}

}  // namespace corvane::rendezvous::ai
