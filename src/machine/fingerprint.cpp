/*
 * Builds the machine fingerprint by reading the host name, machine GUID, volume serial and adapter
 * addresses from SystemInfo and hashing all but the host name. The parameterless GetFingerprint
 * picks the real system and, when the process-wide flag permits, an override id, then passes both
 * to the other overload. The result is turned into JSON, or into base64 text for a header.
 */
#include "machine/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/strings.h"

namespace corvane {

std::string FingerprintHash(std::string_view kind, std::string_view value) {
  if (value.empty()) return "";
  std::string text = "halvern-fp-v1|" + std::string(kind) + "|" + ToLower(TrimSpace(value));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(md, 16);
}

nlohmann::ordered_json Fingerprint::ToJson() const {
  nlohmann::ordered_json j;
  j["g"] = guid;
  j["v"] = volume;
  j["m"] = macs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(macs);
  j["h"] = hostname;
  return j;
}

std::string Fingerprint::HeaderValue() const { return Base64UrlEncode(ToJson().dump()); }

Fingerprint GetFingerprint(SystemInfo& sys, const std::string& overrideId) {
  Fingerprint fp;
  fp.hostname = sys.Hostname();
  if (!overrideId.empty()) {
    // The kind is part of the hashed text, so one override id still yields three different values.
    fp.guid = FingerprintHash("guid", overrideId);
    fp.volume = FingerprintHash("vol", overrideId);
    fp.macs = {FingerprintHash("mac", overrideId)};
    return fp;
  }
  fp.guid = FingerprintHash("guid", sys.MachineGuid());
  fp.volume = FingerprintHash("vol", sys.VolumeSerial());
  for (const auto& a : sys.Adapters()) {
    // Bit 0x02 of the first byte marks a locally administered address: 0x02 & 0x02 is nonzero and
    // skipped, 0x00 is kept.
    if (a.loopback || a.hwAddr.size() != 6 || (a.hwAddr[0] & 0x02)) continue;
    std::string text;
    for (size_t i = 0; i < 6; i++) {
      if (i) text += ':';
      text += HexEncode(&a.hwAddr[i], 1);
    }
    fp.macs.push_back(FingerprintHash("mac", text));
  }
  // Sorting comes before the cut, so neither the list nor which eight hashes remain depends on
  // adapter order.
  std::sort(fp.macs.begin(), fp.macs.end());
  if (fp.macs.size() > 8) fp.macs.resize(8);
  return fp;
}

namespace {
std::atomic<bool> gAllowOverride{false};
}

void SetFingerprintAllowOverride(bool allow) { gAllowOverride = allow; }

Fingerprint GetFingerprint() {
  auto sys = NewSystemInfo();
  std::string id;
  if (gAllowOverride) {
    const char* v = std::getenv("HV_MACHINE_ID");
    if (v) id = v;
  }
  return GetFingerprint(*sys, id);
}

}  // namespace corvane
