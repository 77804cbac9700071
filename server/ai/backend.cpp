#include "server/ai/backend.h"

#include "server/ai/http_post.h"

namespace corvane::rendezvous::ai {

namespace {

class OpenAiBackend final : public Backend {
 public:
  explicit OpenAiBackend(const AiOptions& o)
      : url_(o.baseUrl + "/chat/completions"),
        key_(o.apiKey),
        model_(o.model),
        timeout_(o.timeout),
        answerLimit_(o.answerLimit) {}

  Task<BackendResult> Complete(nlohmann::json messages, nlohmann::json tools) override {
    nlohmann::json body = {{"model", model_}, {"messages", std::move(messages)}};
    if (tools.is_array() && !tools.empty()) {
      body["tools"] = std::move(tools);
      body["tool_choice"] = "auto";
    }
    PostRequest req;
    req.url = url_;
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout = timeout_;
    req.answerLimit = answerLimit_;
    if (!key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + key_);
    auto answer = co_await HttpPost(std::move(req));
    BackendResult r;
    if (!answer.has_value()) {
      const Error& e = answer.error();
      r.failure.code = kFailed;
      if (e.code() == ErrCode::kDeadlineExceeded) {
        r.failure.status = 504;
        r.failure.detail = "backend timed out";
      } else {
        r.failure.status = 502;
        r.failure.detail = "backend: " + e.text();
      }
      co_return r;
    }
    if (answer->status != 200) {
      r.failure = FailureForBackendStatus(answer->status, answer->body);
      co_return r;
    }
    auto parsed = ParseCompletion(answer->body);
    if (!parsed.has_value()) {
      r.failure = AiFailure{502, kFailed, parsed.error().text()};
      co_return r;
    }
    if (parsed->refused) {
      r.failure = AiFailure{422, kRefused, "the model refused"};
      co_return r;
    }
    r.reply = std::move(*parsed);
    co_return r;
  }

 private:
  std::string url_;
  std::string key_;
  std::string model_;
  Duration timeout_;
  size_t answerLimit_;
};

}  // namespace

std::unique_ptr<Backend> MakeOpenAiBackend(const AiOptions& opts) { return std::make_unique<OpenAiBackend>(opts); }

}  // namespace corvane::rendezvous::ai
