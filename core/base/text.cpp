/*
 * Converts between bytes, Unicode scalars and display text. next_scalar is the one decoder:
 * trimming, validation, lossy conversion and quoting walk their input with it, and append_utf8
 * writes the results back. It moves forward by at least one byte per call, even on invalid input,
 * which is what ends those loops. Decimal parsing and system error messages stand apart from the
 * decoder.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstring>

namespace ov {

std::optional<std::uint64_t> parse_decimal(std::string_view text, DecimalForm form) {
  // A lone "+" becomes empty here and is refused by the next check; a second "+" fails as a
  // non-digit.
  if (form == DecimalForm::Lenient && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (form == DecimalForm::Canonical && text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 gives
    // exactly 2^64 - 1 and passes, while a digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_scalar(text, i))) break;
    begin = i;
  }
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    char32_t c = next_scalar(text, i);
    // Moves only past non-space, so inner blanks stay and trailing ones fall away: " a b " ends
    // with begin 1 and end 4.
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

// The caller must ensure i < s.size(), as the first byte is read unchecked.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    c = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    c = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return 0xfffd;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xfffd;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      // Skips just the lead byte, so what follows is decoded afresh: e2 41 42 gives U+FFFD, then
      // "A" and "B".
      ++i;
      return 0xfffd;
    }
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    c = (c << 6) | (b & 0x3f);
  }
  // min catches overlong forms such as e0 80 80, which would decode to 0.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return c;
}

// Expects a value up to 0x10ffff and does not check it. U+00E9 becomes c3 a9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = next_scalar(s, i);
    // A genuine U+FFFD in the text takes three bytes, while a decoding error advances by one; that
    // difference tells them apart.
    if (c == 0xfffd && !(i - at == 3 && s.substr(at, 3) == "\xef\xbf\xbd")) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string printable_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < n; ++count) {
    const char32_t c = next_scalar(text, i);
    append_utf8(out, is_control(c) ? U' ' : c);
  }
  return out;
}

namespace {
// Characters shown escaped in a quoted name besides the controls: the
// separators and format characters that print as nothing.
bool is_nonprinting(char32_t c) {
  return is_control(c) || c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}
}  // namespace

std::string quoted_name(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_nonprinting(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // This form of strerror_r returns the message pointer, which need not point into buf, so only
  // msg is used.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories carry errno values; others supply their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace ov
