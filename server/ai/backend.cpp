/*
 * Runs one chat completion per Complete call and folds the outcome into a BackendResult. postJson
 * does the exchange and caps the body, then FailureForBackendStatus or ParseCompletion judges what
 * came back. Transport errors, other statuses, unreadable answers and refusals fill failure; only
 * a usable message sets reply. Complete does not change the backend's fields, so overlapping calls
 * share no changing state.
 */
#include "server/ai/backend.h"

#include <array>

#include "net/http_client.h"

namespace corvane::rendezvous::ai {

namespace {

struct PostAnswer {
  int status = 0;
  std::string body;
};

// One POST of a JSON body to the backend; the answer's body read up to limit bytes. The whole exchange
// ends within opts.timeout.
Task<Result<PostAnswer>> postJson(std::string url, std::string body, HttpGetOptions opts, size_t limit) {
  // The task is made outside the co_await (g++ 12 coroutine temporaries: see core/async.h).
  auto post = HttpPost(std::move(url), std::string("application/json"), std::move(body), std::move(opts));
  auto sent = co_await std::move(post);
  if (!sent.has_value()) co_return sent.error();
  HttpGetResponse& res = **sent;
  PostAnswer answer;
  answer.status = res.status();
  // Gives up before reading any of the body when the declared length is already too large.
  if (auto declared = res.contentLength(); declared && *declared > limit) {
    co_return Error(ErrCode::kResourceExhausted, "answer too large");
  }
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto n = co_await res.Read(buf);
    if (!n.has_value()) co_return n.error();
    if (*n == 0) break;
    // Needed even after the check above, since an answer may declare no length. It runs before the
    // append, so the body does not grow past limit.
    if (answer.body.size() + *n > limit) co_return Error(ErrCode::kResourceExhausted, "answer too large");
    answer.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return answer;
}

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
    HttpGetOptions opts;
    opts.timeout = timeout_;
    // Straight to the configured address: no proxy from the environment, and no redirect, which would
    // carry the key to wherever it points.
    opts.proxy = "";
    opts.maxRedirects = 0;
    opts.headers = {{"User-Agent", "corvane-rendezvous"}, {"Accept", "application/json"}, {"Connection", "close"}};
    if (!key_.empty()) opts.headers.emplace_back("Authorization", "Bearer " + key_);
    // The replace handler writes U+FFFD for invalid UTF-8 in the messages; the default one would
    // throw out of Complete.
    auto task = postJson(url_, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::move(opts),
                         answerLimit_);
    auto answer = co_await std::move(task);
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
      // An error body is read under the same limit, so one that is too large has already ended
      // above as a 502, whatever its status was.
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
    // Callers tell success by reply being set. failure keeps its defaults here, status 502 and
    // kFailed, so it must not be tested instead.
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
