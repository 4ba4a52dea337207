// Text forms shared by every error display and message of the launcher.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ov {

// The first n Unicode scalar values of the text, every control character
// (U+0000..U+001F, U+007F..U+009F) replaced by one blank. Invalid UTF-8
// bytes count as one U+FFFD each.
std::string printable_text(std::string_view text, std::size_t n);

// A path as display text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

// A name in double quotes with \" \\ \t \r \n \0 escapes and any other
// control or non-printing character as \u{hex}.
std::string quoted_name(std::string_view text);

// "<system message> (os error N)", the form every input/output error takes.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// True when the text is valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// The text without Unicode White_Space at either end (invalid bytes count as
// U+FFFD, which is not white space).
std::string_view trim_unicode_space(std::string_view text);

// Decodes one scalar value at text[i], advancing i; invalid bytes give
// U+FFFD and advance by one.
char32_t next_scalar(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// How much a decimal number's spelling may vary.
enum class DecimalForm {
  Canonical,  // digits only, no leading zero except "0" itself
  Lenient,    // one optional leading '+', then digits (leading zeros allowed)
};

// An unsigned decimal number of at most 64 bits; nothing for empty text, any
// other character (blanks included) or a value past 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view text, DecimalForm form);

// Unicode White_Space: the characters every trim and word break here uses.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}
// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace ov
