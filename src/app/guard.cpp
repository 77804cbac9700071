#include "app/guard.h"

#include <array>

#include "app/host_session.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Substrings of the lower-cased title. "wise.com" is the address of an international money-transfer
// service.
constexpr std::array<std::string_view, 36> kBankKeywords = {
    "banking",  "bangkok bank",  "kasikornbank", "ธนาคาร",    "โอนเงิน",     "พร้อมเพย์",  "promptpay",     "k plus",
    "k-plus",   "kplus",         "scb easy",     "krungthai", "krungsri",   "bualuang", "ttb touch",     "paypal",
    "wise.com", "western union", "binance",      "coinbase",  "bitkub",     "metamask", "crypto wallet", "trust wallet",
    "gcash",    "momo",          "zalopay",      "alipay",    "wechat pay", "支付宝",   "网上银行",      "銀行",
    "은행",     "ngân hàng",     "ທະນາຄານ",      "ធនាគារ",
};

constexpr std::array<std::string_view, 6> kPasswordKeywords = {
    "password manager", "1password", "bitwarden", "lastpass", "keepass", "dashlane",
};

// Compared with the image name as they are and, for the Linux form of the same programs, without
// ".exe".
constexpr std::array<std::string_view, 5> kPasswordImages = {
    "keepass.exe", "keepassxc.exe", "1password.exe", "bitwarden.exe", "dashlane.exe",
};

// Searched for inside process names, which are not lower-cased first. The array size must equal
// the number of entries: a spare slot would be an empty text, which is found in every name.
constexpr std::array<std::string_view, 22> kRemoteTools = {
    "anydesk",   "teamviewer",      "ultraviewer", "rustdesk",    "screenconnect", "connectwisecontrol",
    "splashtop", "srserver",        "supremo",     "ammyy",       "aa_v3",         "remoting_host",
    "logmein",   "zohoassist",      "za_connect",  "quickassist", "remotepc",      "dwagent",
    "airdroid",  "remoteutilities", "rutserv",     "ateraagent",
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool isPasswordImage(std::string_view image) {
  if (image.empty()) return false;
  for (auto name : kPasswordImages) {
    // Each entry ends in ".exe", so cutting four characters gives the bare name: "keepass.exe"
    // also matches "keepass".
    if (image == name || image == name.substr(0, name.size() - 4)) return true;
  }
  return false;
}

// Expects a code point of at most 0x10FFFF. U+00E9 takes the two-byte branch and becomes C3 A9.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      i++;
      continue;
    }
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (b > 0xF4) len = 0;
    uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(s[i]);
      i++;
      continue;
    }
    uint32_t lower = LowerCodePoint(cp);
    // A mapping that changes the encoded length is still fine for matching; a broken one is ignored.
    if (lower == 0 || lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = cp;
    if (lower == cp)
      out.append(s.substr(i, len));
    else
      appendUtf8(out, lower);
    i += len;
  }
  return out;
}

std::string classifyWindow(std::string_view title, std::string_view image, const std::vector<std::string>& privacy) {
  const std::string lower = LowerText(title);
  bool all = false, noBank = false, noPassword = false;
  std::vector<std::string> keywords;
  for (const auto& raw : privacy) {
    std::string e = LowerText(TrimSpace(raw));
    // An empty keyword would be found in every title and hide everything.
    if (e.empty()) continue;
    if (e[0] == '-') {
      all |= e == "-all";
      noBank |= e == "-bank";
      noPassword |= e == "-password";
      continue;
    }
    keywords.push_back(std::move(e));
  }
  if (all) return "";
  // The first hit names the reason: "PayPal - KeePass" gives "bank", but "password" once the list
  // holds "-bank".
  if (!noBank) {
    for (auto k : kBankKeywords) {
      if (contains(lower, k)) return "bank";
    }
  }
  if (!noPassword) {
    for (auto k : kPasswordKeywords) {
      if (contains(lower, k)) return "password";
    }
    if (isPasswordImage(image)) return "password";
  }
  for (const auto& k : keywords) {
    if (contains(lower, k)) return "privacy";
  }
  return "";
}

std::set<std::string> remoteToolsIn(const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const auto& n : names) {
    for (auto k : kRemoteTools) {
      if (contains(n, k)) {
        found.insert(n);
        break;
      }
    }
  }
  return found;
}

Task<void> guardLoop(std::shared_ptr<HostSession> s, GuardOptions opts) {
  if (!opts.newPlatform) co_return;
  const ContextPtr ctx = s->ctx();
  const std::string sid = ShortSid(s->sid());
  WorkerPool& pool = WorkerPool::Default();
  std::unique_ptr<GuardPlatform> plat = opts.newPlatform();
  if (!plat) co_return;
  // Jobs capture only plain pointers (g++ 12 coroutine temporaries: see core/async.h). The loop
  // outlives every job it awaits.
  GuardPlatform* raw = plat.get();
  const int every = std::max(1, opts.processEvery);
  if (!raw->ForegroundKnown()) {
    // Nothing can be hidden here: the viewer's page says so for the whole session.
    Logf("session %s: the screen guard cannot see the window in front on this desktop", sid.c_str());
    co_await s->sendGuard(false, kGuardUnavailable);
  }

  // Programs already running when the session began are never reported.
  const std::set<std::string> atStart = remoteToolsIn(co_await pool.Run([raw] { return raw->ProcessNames(); }));
  std::set<std::string> reported;
  std::string prevReason, prevTitle;

  auto next = Clock::now() + opts.tick;
  for (long tickNo = 1; !ctx->Done(); tickNo++) {
    auto now = Clock::now();
    if (next > now) {
      auto st = co_await SleepFor(next - now, ctx);
      if (!st.has_value()) break;
    }
    next += opts.tick;
    if (next < Clock::now()) next = Clock::now() + opts.tick;  // a stalled tick is not made up for

    ForegroundInfo fg = co_await pool.Run([raw] { return raw->ForegroundWindow(); });
    if (ctx->Done()) break;
    const std::string reason = classifyWindow(fg.title, fg.process, s->privacy);
    const bool hide = !reason.empty() && !s->allowSensitive.load();
    if (s->stream->hidden.exchange(hide) != hide) {
      s->stream->forceKey.store(true);
      Logf("session %s: screen %s%s", sid.c_str(), hide ? "hidden: " : "shown again", hide ? reason.c_str() : "");
      const std::string why = hide ? reason : "";  // named: see core/async.h on g++ 12
      co_await s->sendGuard(hide, why);
      if (hide) co_await s->releaseInputs();
    }
    if (hide && (reason != prevReason || fg.title != prevTitle) && s->onAlert) s->onAlert(reason, fg.title);
    prevReason = reason;
    prevTitle = fg.title;

    if (tickNo % every == 0) {
      auto tools = remoteToolsIn(co_await pool.Run([raw] { return raw->ProcessNames(); }));
      if (ctx->Done()) break;
      for (const auto& name : tools) {
        if (atStart.count(name) || reported.count(name)) continue;
        reported.insert(name);
        if (s->onAlert) s->onAlert("remotetool", name);
      }
    }
  }
  // The platform may hold a window-system connection: close it off the I/O thread.
  co_await pool.Run([&plat] { plat.reset(); });
}

PictureGuard::PictureGuard(std::unique_ptr<GuardPlatform> plat, std::vector<std::string> privacy,
                           std::shared_ptr<const std::atomic<bool>> allowed, Duration mapGrace)
    : plat_(std::move(plat)), privacy_(std::move(privacy)), allowed_(std::move(allowed)), mapGrace_(mapGrace) {}

bool PictureGuard::HideNow() {
  if (!plat_) return false;
  // Asked even when allowed, so that windows mapped meanwhile are not reported later as new.
  ForegroundCheck now = plat_->CheckForeground();
  if (allowed_ && allowed_->load()) return false;
  if (!(now.fg == lastFg_)) {
    lastFgHides_ = !classifyWindow(now.fg.title, now.fg.process, privacy_).empty();
    lastFg_ = std::move(now.fg);
  }
  const auto t = Clock::now();
  for (const auto& w : now.mapped) {
    if (!classifyWindow(w.title, w.process, privacy_).empty()) mappedUntil_ = t + mapGrace_;
  }
  return lastFgHides_ || t < mappedUntil_;
}

std::function<NewPictureCheck(std::shared_ptr<HostSession>)> MakePictureCheck(GuardOptions opts) {
  return [opts](std::shared_ptr<HostSession> s) -> NewPictureCheck {
    if (!opts.newPlatform || !s) return nullptr;
    // The flag keeps its session alive for as long as the check may read it.
    std::shared_ptr<const std::atomic<bool>> allowed(s, &s->allowSensitive);
    std::vector<std::string> privacy = s->privacy;
    return [opts, allowed, privacy]() -> std::unique_ptr<PictureCheck> {
      return std::make_unique<PictureGuard>(opts.newPlatform(), privacy, allowed, opts.mapGrace);
    };
  };
}

std::function<Task<void>(std::shared_ptr<HostSession>)> MakeGuardLoop(GuardOptions opts) {
  // guardLoop takes opts by value, so each session's coroutine keeps its own copy and makes its
  // own platform.
  return [opts](std::shared_ptr<HostSession> s) -> Task<void> { co_await guardLoop(std::move(s), opts); };
}

}  // namespace corvane
