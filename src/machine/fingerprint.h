// Machine fingerprint: one-way hashes of the installation id, the system volume id and the network
// adapters' hardware addresses, plus the plain host name. Sent with registration ("fp") and with the
// viewer's connect request (header X-HV-FP).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace corvane {

struct Fingerprint {
  std::string guid;               // "g"
  std::string volume;             // "v"
  std::vector<std::string> macs;  // "m": sorted ascending, at most 8; null in JSON when empty
  std::string hostname;           // "h"

  nlohmann::ordered_json ToJson() const;
  // The X-HV-FP header value: the JSON form in URL-safe base64 without padding.
  std::string HeaderValue() const;
};

inline constexpr const char* kFingerprintHeader = "X-HV-FP";

// "halvern-fp-v1|" + kind + "|" + lower-cased trimmed value, SHA-256, first 16 bytes as 32 hex digits;
// empty text for an empty value.
std::string FingerprintHash(std::string_view kind, std::string_view value);

// Computed afresh at every call. overrideId is HV_MACHINE_ID when overrides are allowed (developer
// build), otherwise empty.
Fingerprint GetFingerprint(SystemInfo& sys, const std::string& overrideId);

// Process-wide: whether HV_MACHINE_ID may replace the identifiers (set at start-up in developer builds).
void SetFingerprintAllowOverride(bool allow);
// GetFingerprint with the real system and the environment.
Fingerprint GetFingerprint();

}  // namespace corvane
