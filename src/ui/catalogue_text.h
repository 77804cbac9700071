// Texts of the embedded message catalogue (web/i18n/<lang>.json) for the program's own native
// surfaces (the session indicator, desktop notifications).
#pragma once

#include <string>

namespace corvane {

// The text of key in language lang; the English text when lang has no catalogue or no such key; key
// itself when English has none either. Thread-safe; parses each catalogue once.
std::string CatalogueText(const std::string& lang, const std::string& key);

}  // namespace corvane
