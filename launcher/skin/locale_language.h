// The window's language from a language code or from the user's locale.
// Pure functions; only locale_from_env reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/language.h"

namespace ov {

// Exactly "en" or "pt-BR", compared byte for byte; anything else is none.
// Reads the --lang option and the saved "language" setting.
std::optional<Language> parse_language_code(std::string_view code);

// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and not
// empty; an empty text when none is.
std::string locale_from_env();

// True when the text up to the first '_', '-', '.' or '@' is two bytes equal
// to "pt" ignoring ASCII case: pt_BR.UTF-8, PT, pt-PT, pt@euro are Portuguese;
// "", C, en_US.UTF-8 and ptx_BR are not.
bool is_portuguese_locale(std::string_view locale);

// The window's language: the one asked for on the command line, else the
// saved setting, else Portuguese or English as the locale says. The modes
// that print and end have no saved setting.
Language window_language(std::optional<Language> asked, std::optional<Language> saved = std::nullopt);

}  // namespace ov
