// FakeClipboard: an in-memory clipboard for tests of the layers above the platform.
//
// The clipboard and the test share a FakeClipboardState: the test plays the other programs of the
// computer (Copy, CopyImage, Lock), the Clipboard made by NewFakeClipboard plays the program under
// test. The state is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace corvane {

class FakeClipboardState {
 public:
  // Another program copies text (or, with CopyImage, something that is not text): the sequence
  // number moves on.
  void Copy(std::string text);
  void CopyImage();
  // While set, GetText and SetText fail with err, as when another program keeps the clipboard busy.
  void FailWith(std::optional<Error> err);

  std::optional<std::string> Text() const;  // nullopt when the clipboard holds no text
  uint32_t Seq() const;
  // Texts written through SetText, in order.
  std::vector<std::string> Writes() const;
  // How many times GetText ran.
  int Reads() const;

  // Used by the fake clipboard.
  uint32_t sequenceNumber();
  Result<std::string> getText(size_t maxBytes);
  Status setText(std::string_view text);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  uint32_t seq_ = 1;
  std::optional<Error> fail_;
  std::vector<std::string> writes_;
  int reads_ = 0;
};

std::unique_ptr<Clipboard> NewFakeClipboard(std::shared_ptr<FakeClipboardState> state,
                                            size_t maxBytes = kClipboardTextLimit);

}  // namespace corvane
