/*
 * Both overloads share one template that turns an exception from dump() into an InvalidArgument
 * result; json and ordered_json throw the same exception family.
 */
#include "core/json_text.h"

#include <nlohmann/json.hpp>

namespace corvane {

namespace {

template <class J>
Result<std::string> textOf(const J& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    return InvalidArgument(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<std::string> JsonText(const nlohmann::json& v) {
  return textOf(v);
}
Result<std::string> JsonText(const nlohmann::ordered_json& v) {
  return textOf(v);
}

}  // namespace corvane
