// The window's language. One byte; the variant names are also the debug names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov {

enum class Language : std::uint8_t { En = 0, PtBr = 1 };

// "en" or "pt-BR".
std::string_view language_code(Language language);

// The exact codes "en" and "pt-BR"; anything else is none.
std::optional<Language> language_from_code(std::string_view code);

}  // namespace ov
