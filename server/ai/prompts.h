// The instructions the AI service gives the model for each kind, kept in text files an operator can
// read and change: the built-in ones (server/ai/prompts/<kind>.txt, compiled in) and, with
// --ai-prompts DIR, files of the same names in DIR that replace them. Read once at start.
//
// A prompt may hold placeholders in braces ("{lang}", "{to}", "{w}", "{h}") that Fill replaces.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous::ai {

class Prompts {
 public:
  // The kinds that have a prompt.
  static const std::vector<std::string>& Kinds();
  // The built-in prompts, replaced by the files of dir that exist (dir may be empty). A file that
  // exists but cannot be read, or is empty, is an error.
  static Result<Prompts> Load(const std::string& dir);

  const std::string& Get(std::string_view kind) const;
  // Which kinds came from the folder.
  const std::vector<std::string>& overridden() const { return overridden_; }

  // tmpl with every "{name}" of values replaced by its value; other braces stay as they are.
  static std::string Fill(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values);

 private:
  std::map<std::string, std::string, std::less<>> text_;
  std::vector<std::string> overridden_;
};

}  // namespace corvane::rendezvous::ai
