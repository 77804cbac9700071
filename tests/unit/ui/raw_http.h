// A deliberately plain HTTP/1.1 client for tests: writes the request text as given (so tests control
// every header, including Host) and reads the answer until the server closes or the body is complete.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace corvane::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends request (a complete HTTP request text) to addr ("127.0.0.1:port"); 5-second limit.
Task<Result<RawResponse>> RawHttp(std::string addr, std::string request);

// Builds a request text. headers are written in order after the request line; "Connection: close" is
// added unless headers name a Connection, and Content-Length when body is not empty.
std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "");

// Headers of a valid WebSocket opening handshake.
std::vector<std::pair<std::string, std::string>> UpgradeHeaders();

}  // namespace corvane::testing
