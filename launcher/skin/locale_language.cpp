/*
 * Chooses the window language: window_language takes the first choice given and reads the
 * environment only when there is none. An unusable locale variable is skipped in favour of the
 * next.
 */
#include "skin/locale_language.h"

#include <cstdlib>

#include "base/text.h"

namespace ov {

std::optional<Language> parse_language_code(std::string_view code) { return language_from_code(code); }

std::string locale_from_env() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!is_valid_utf8(value)) continue;
    return value;
  }
  return {};
}

bool is_portuguese_locale(std::string_view locale) {
  // Without a separator find_first_of gives npos, and substr keeps the whole text.
  const std::string_view language = locale.substr(0, locale.find_first_of("_-.@"));
  // This check also guards the two index reads below.
  if (language.size() != 2) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(language[0]) == 'p' && lower(language[1]) == 't';
}

Language window_language(std::optional<Language> asked, std::optional<Language> saved) {
  if (asked) return *asked;
  if (saved) return *saved;
  return is_portuguese_locale(locale_from_env()) ? Language::PtBr : Language::En;
}

}  // namespace ov
