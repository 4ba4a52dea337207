/*
 * Pins down the edge cases of the Base64, hash and text helpers: which spellings are refused, how
 * unprintable or malformed bytes are shown, and where numbers overflow. The Base64 and decimal
 * tests run tables of cases and print the input when one fails. The others compare single results
 * with literal values.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hash.h"
#include "base/text.h"

namespace ov {
namespace {

TEST(Base64, OnlyCanonicalSpellingsDecode) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},     {"Zg==", true}, {"Zm8=", true},    {"Zm9v", true},      {"Zh==", false},  // unused bits set
      {"Zg=", false}, {"Zg", false},  {"Zm9v\n", false}, {"Zg==Zg==", false}, {"-_8=", false}, {"Zm=v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_canonical(c.text).has_value(), c.ok) << c.text;
}

TEST(Hash, Sha256AndHex) {
  EXPECT_EQ(hex_lower(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 'A' is a hex digit and the length is right, so the upper case alone causes the refusal.
  EXPECT_FALSE(parse_sha256_hex(std::string(64, 'A')).has_value());
  EXPECT_TRUE(parse_sha256_hex(std::string(64, 'a')).has_value());
}

TEST(Text, PrintableTextCutsAndBlanksControls) {
  // The literal is split after \x7f because a hex escape would otherwise take the following 'c' as
  // another digit. The two bytes c2 85 are one control character, U+0085, and become one space.
  EXPECT_EQ(printable_text("a\tb\x7f"
                           "c\xc2\x85"
                           "d",
                           200),
            "a b c d");
  // The limit counts characters, not bytes: two characters here take three bytes.
  EXPECT_EQ(printable_text("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(printable_text("\xff"
                           "x",
                           200),
            "\xef\xbf\xbdx");
}

TEST(Text, QuotedNameAndLossyPaths) {
  // Passed as a plain C string, the name ends at \0, so the 'e' is not expected; the next check
  // gives a length to keep the zero byte.
  EXPECT_EQ(quoted_name("a\"b\\c\td\n\r\0e"), "\"a\\\"b\\\\c\\td\\n\\r\"");
  EXPECT_EQ(quoted_name(std::string_view("x\0y\x01", 4)), "\"x\\0y\\u{1}\"");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xff"
                                            "b")),
            "/tmp/a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, DecimalNumbersInBothForms) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> canonical;
    std::optional<std::uint64_t> lenient;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", kNone, kNone},
      {"99999999999999999999", kNone, kNone},
      {"00", kNone, 0},
      {"007", kNone, 7},
      {"+7", kNone, 7},
      {"+0", kNone, 0},
      {"+018446744073709551615", kNone, UINT64_MAX},
      {"", kNone, kNone},
      {"+", kNone, kNone},
      {"++1", kNone, kNone},
      {"-1", kNone, kNone},
      {" 1", kNone, kNone},
      {"1 ", kNone, kNone},
      {"1a", kNone, kNone},
      {"\xd9\xa1", kNone, kNone},  // ARABIC-INDIC DIGIT ONE
  };
  // Each text goes through both forms, so a case also shows where they differ: only Lenient takes
  // a plus sign or extra leading zeros, and both refuse 2^64.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal(c.text, DecimalForm::Canonical), c.canonical) << '"' << c.text << '"';
    EXPECT_EQ(parse_decimal(c.text, DecimalForm::Lenient), c.lenient) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace ov
