/*
 * Checks the formatters against tables of inputs and exact output strings. The cases sit on the
 * edges where the output changes form: unit limits, the one-decimal limit, full minutes and hours,
 * and argument lists that are too short or too long. Each test streams its input into the failure
 * message, which tells which row broke.
 */
#include "text/format.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(FormatBytes, UnitChosenBeforeRoundingWithADecimalCommaInPortuguese) {
  struct Case {
    std::uint64_t bytes;
    std::string_view en, pt;
  };
  // Pairs such as 999 and 1000 lie on both sides of a unit limit. 999999 stays in KB although it
  // rounds to 1000, and UINT64_MAX shows that the largest count still formats, as 18446744073.7
  // rounded up.
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1, "1 B", "1 B"},
      {999, "999 B", "999 B"},
      {1000, "1 KB", "1 KB"},
      {1499, "1 KB", "1 KB"},
      {999999, "1000 KB", "1000 KB"},
      {192000000, "192 MB", "192 MB"},
      {999999999, "1000 MB", "1000 MB"},
      {1000000000, "1.0 GB", "1,0 GB"},
      {1240000000, "1.2 GB", "1,2 GB"},
      {4300000000, "4.3 GB", "4,3 GB"},
      {99940000000, "99.9 GB", "99,9 GB"},
      {99990000000, "100.0 GB", "100,0 GB"},  // below 100 before rounding
      {100000000000, "100 GB", "100 GB"},
      {1234567890123, "1235 GB", "1235 GB"},
      {UINT64_MAX, "18446744074 GB", "18446744074 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_bytes(c.bytes, Language::En), c.en) << c.bytes;
    EXPECT_EQ(format_bytes(c.bytes, Language::PtBr), c.pt) << c.bytes;
  }
}

TEST(FormatDuration, SecondsThenMinutesRoundedUpThenHours) {
  // 3540 and 3541 differ by one second but cross into hours, because 3541 rounds up to 60 minutes.
  // 7201 shows the same rounding after full hours.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 s"},          {7, "7 s"},       {59, "59 s"},        {60, "1 min"},     {61, "2 min"},
      {180, "3 min"},      {3540, "59 min"}, {3541, "1 h"},       {3600, "1 h"},     {3601, "1 h 1 min"},
      {3900, "1 h 5 min"}, {7200, "2 h"},    {7201, "2 h 1 min"}, {360000, "100 h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(FillPlaceholders, ArgumentsInOrderMissingOnesEmptySurplusIgnored) {
  struct Case {
    std::string_view tmpl;
    std::vector<std::string_view> args;
    std::string_view out;
  };
  // In "{{}} {x} {" the first "{}" starts at the second character, so the outer braces and "{x}"
  // stay as plain text.
  const Case cases[] = {
      {"{}: {} of {}", {"Installing", "1.2 GB", "4.3 GB"}, "Installing: 1.2 GB of 4.3 GB"},
      {"{}, {}", {"22 MB/s"}, "22 MB/s, "},
      {"Launcher {}", {"0.1.0", "extra"}, "Launcher 0.1.0"},
      {"no placeholder", {"x"}, "no placeholder"},
      {"{}{}", {"a", "b"}, "ab"},
      {"{{}} {x} {", {"A"}, "{A} {x} {"},
      {"", {"a"}, ""},
      {"{}", {"{}"}, "{}"},  // arguments are not templates
  };
  // A vector converts to the span overload, not to the one for braced lists.
  for (const Case& c : cases) EXPECT_EQ(fill_placeholders(c.tmpl, c.args), c.out) << c.tmpl;
}

}  // namespace
}  // namespace ov
