#include "app/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"

#ifndef CORVANE_DEV_BUILD_VALUE
#define CORVANE_DEV_BUILD_VALUE ""
#endif
#ifndef CORVANE_DEFAULT_SERVER_VALUE
#define CORVANE_DEFAULT_SERVER_VALUE "ws://127.0.0.1:21118"
#endif

namespace corvane {

namespace fs = std::filesystem;

const std::string& DevBuild() {
  static const std::string v = CORVANE_DEV_BUILD_VALUE;
  return v;
}

const std::string& DefaultServer() {
  static const std::string v = CORVANE_DEFAULT_SERVER_VALUE;
  return v;
}

std::string SiteURL() {
  if (IsDevBuild()) {
    if (const char* v = std::getenv("HV_SITE_URL")) return v;
  }
  return CORVANE_SITE_URL_VALUE;
}

// One instance for the whole process, handed out by mutable reference: a change is seen by every
// later caller, and no lock is taken here.
Hooks& ProcessHooks() {
  static Hooks h;
  return h;
}

// ---------------------------------------------------------------------------------------------------
std::string Config::Server() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_;
}
void Config::SetServer(std::string s) {
  std::lock_guard<std::mutex> lock(mu_);
  server_ = std::move(s);
}
// Returns a copy taken under one lock, so its fields belong together even while a setter runs.
ConfigValues Config::Values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return v_;
}
void Config::SetLang(std::string lang) {
  std::lock_guard<std::mutex> lock(mu_);
  v_.lang = std::move(lang);
}
void Config::SetOptions(bool requireAccept, bool disableP2P) {
  std::lock_guard<std::mutex> lock(mu_);
  v_.requireAccept = requireAccept;
  v_.disableP2P = disableP2P;
}

std::string Config::Encode(const ConfigValues& v) {
  // ordered_json keeps the order of insertion, so the members are written in the order given here.
  nlohmann::ordered_json j;
  j["requireAccept"] = v.requireAccept;
  j["disableP2P"] = v.disableP2P;
  j["lang"] = v.lang;
  return j.dump(2);
}

namespace {

// SAX handler that assigns the three known members of the top-level object as they are parsed, so a
// syntax error later in the text leaves the values decoded before it in place.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigSax(ConfigValues* out) : out_(out) {}
  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& s) override { return value(s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    depth_++;
    return true;
  }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    // Only an array at the top is refused here; a top-level scalar is caught in value(). Returning
    // false from a handler stops the parse.
    if (depth_ == 0) {
      error_ = "config is not a JSON object";
      return false;
    }
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are not recorded, so key_ always names a member of the top-level
    // object.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool value(const nlohmann::json& v) {
    if (depth_ == 0) {
      // A top-level value that is not an object decodes nothing.
      error_ = "config is not a JSON object";
      return false;
    }
    // Values inside nested containers are passed over: {"lang":["de"]} leaves lang alone and
    // parsing goes on, while {"lang":5} stops it.
    if (depth_ != 1) return true;
    // Mismatched types leave the field as it was (and stop, like a typed decoder would).
    if (key_ == "requireAccept" || key_ == "disableP2P") {
      if (!v.is_boolean()) return typeError();
      (key_ == "requireAccept" ? out_->requireAccept : out_->disableP2P) = v.get<bool>();
    } else if (key_ == "lang") {
      // A null lang is ignored and parsing continues, whereas null for either boolean is a type
      // error.
      if (v.is_string()) out_->lang = v.get<std::string>();
      else if (!v.is_null()) return typeError();
    }
    return true;
  }
  bool typeError() {
    error_ = "config field \"" + key_ + "\" has the wrong type";
    return false;
  }
  ConfigValues* out_;
  // Counts the open containers: 0 outside the top-level object, 1 directly inside it, more in
  // nested ones.
  int depth_ = 0;
  std::string key_;
  std::string error_;
};

}  // namespace

// Always returns usable values: the defaults, overlaid with what was read before the first
// problem. {"requireAccept":true,"lang":5,"disableP2P":true} sets requireAccept, then stops at
// lang, so disableP2P keeps its default. problem may be null, and is left untouched on success.
ConfigValues Config::Decode(std::string_view text, std::string* problem) {
  ConfigValues v;
  ConfigSax sax(&v);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok && problem) *problem = sax.error().empty() ? "malformed config" : sax.error();
  return v;
}

Status Config::Save() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = Encode(v_);
  return WriteFileReplacing(path_, text, FileAccess::kPrivate, /*sync=*/true);
}

// ---------------------------------------------------------------------------------------------------
std::string DataDir(const Getenv& env) {
  std::error_code ec;
  std::string fromEnv = env("HV_DATA_DIR");
  if (!fromEnv.empty()) {
    PrivateDir(fromEnv);
    return fromEnv;
  }
  fs::path base = Utf8Path(UserConfigBase(env));
  fs::path target = base / "Corvane";
  fs::path older = base / "Halvern";
  if (!fs::exists(target, ec) && fs::is_directory(older, ec)) {
    fs::rename(older, target, ec);  // one move; errors ignored
  }
  PrivateDir(Utf8String(target));
  return Utf8String(target);
}

std::shared_ptr<Config> LoadConfig(const std::string& dataDir, const Getenv& env) {
  // The folder's name is UTF-8 (a Windows user name may hold any letter); so is the stored path.
  auto cfg = std::make_shared<Config>(Utf8String(Utf8Path(dataDir) / "config.json"), DefaultServer());
  std::ifstream in(Utf8Path(cfg->path_), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string problem;
    cfg->v_ = Config::Decode(ss.str(), &problem);
    if (!problem.empty()) Logf("config: %s in %s; using defaults for the rest", problem.c_str(), cfg->path_.c_str());
  }
  if (IsDevBuild()) {
    std::string s = env("HV_SERVER");
    if (!s.empty()) cfg->server_ = NormalizeServer(s);
  }
  return cfg;
}

// Blank input, or nothing but slashes, gives an empty string. A bare "host:5000/" loses its slash
// and gains the ws scheme.
std::string NormalizeServer(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "";
  if (StartsWith(s, "ws://") || StartsWith(s, "wss://")) return std::string(s);
  // The scheme carries the TLS choice over: http becomes ws and https becomes wss. The offsets 7
  // and 8 are the lengths of the two prefixes.
  if (StartsWith(s, "http://")) return "ws://" + std::string(s.substr(7));
  if (StartsWith(s, "https://")) return "wss://" + std::string(s.substr(8));
  return "ws://" + std::string(s);
}

// The reverse mapping for plain HTTP requests to the same server. Text with neither WebSocket
// scheme is returned unchanged, so a bare host must go through NormalizeServer first.
std::string HttpBase(std::string_view s) {
  if (StartsWith(s, "wss://")) return "https://" + std::string(s.substr(6));
  if (StartsWith(s, "ws://")) return "http://" + std::string(s.substr(5));
  return std::string(s);
}

}  // namespace corvane
