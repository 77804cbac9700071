/*
 * Keeps a clipboard in memory that a test and the code under test share. Both sides work on one
 * FakeClipboardState, whose mutex covers the text, the sequence number, the scripted failure and
 * the call records. FakeClipboard only forwards to that state and adds its size limit.
 */
#include "platform/fake/fake_clipboard.h"

namespace corvane {

void FakeClipboardState::Copy(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  text_ = std::move(text);
  seq_++;
}

void FakeClipboardState::CopyImage() {
  std::lock_guard<std::mutex> lock(mu_);
  text_.reset();
  seq_++;
}

// The failure stays until nullopt is passed. It leaves the text and sequence number alone, and
// SequenceNumber keeps working meanwhile.
void FakeClipboardState::FailWith(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

std::optional<std::string> FakeClipboardState::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

uint32_t FakeClipboardState::Seq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

std::vector<std::string> FakeClipboardState::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

int FakeClipboardState::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

uint32_t FakeClipboardState::sequenceNumber() { return Seq(); }

Result<std::string> FakeClipboardState::getText(size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before any check, so failed reads show up in Reads() too.
  reads_++;
  if (fail_) return *fail_;
  if (!text_) return NotFound("the clipboard holds no text");
  // The limit applies to the whole stored text, including what follows a zero character; a text of
  // exactly maxBytes passes.
  if (text_->size() > maxBytes) {
    return Error(ErrCode::kResourceExhausted,
                 "clipboard text of " + std::to_string(text_->size()) + " bytes is over the limit");
  }
  // Without a zero character find returns npos, and substr then takes everything.
  std::string t = text_->substr(0, text_->find('\0'));
  return RepairUtf8(t);
}

Status FakeClipboardState::setText(std::string_view text) {
  // Bad text is refused before the scripted failure is looked at, and leaves no trace in Writes().
  if (!IsValidUtf8(text)) return InvalidArgument("clipboard text is not valid UTF-8");
  if (text.find('\0') != std::string_view::npos) return InvalidArgument("clipboard text holds a zero character");
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  text_ = std::string(text);
  writes_.push_back(*text_);
  // Moves on even when the same text is written again, under the same lock as the text, so no
  // reader sees one change without the other.
  seq_++;
  return Ok();
}

namespace {

class FakeClipboard : public Clipboard {
 public:
  FakeClipboard(std::shared_ptr<FakeClipboardState> st, size_t maxBytes) : st_(std::move(st)), max_(maxBytes) {}
  uint32_t SequenceNumber() override { return st_->sequenceNumber(); }
  Result<std::string> GetText() override { return st_->getText(max_); }
  Status SetText(std::string_view text) override { return st_->setText(text); }

 private:
  std::shared_ptr<FakeClipboardState> st_;
  size_t max_;
};

}  // namespace

std::unique_ptr<Clipboard> NewFakeClipboard(std::shared_ptr<FakeClipboardState> state, size_t maxBytes) {
  return std::make_unique<FakeClipboard>(std::move(state), maxBytes);
}

}  // namespace corvane
