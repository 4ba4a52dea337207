/*
 * Builds short display strings from templates, byte counts and seconds. The functions share no
 * state, and each returns a new string. Of the two fill_placeholders overloads, the one for braced
 * lists only wraps its list in a span and passes it to the other, so the filling rules live in one
 * place.
 */
#include "text/format.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov {

std::string fill_placeholders(std::string_view template_text, std::span<const std::string_view> arguments) {
  std::string out;
  out.reserve(template_text.size());
  std::size_t next_argument = 0;
  for (;;) {
    // Each pass searches only the template text still left, so braces inside an inserted argument
    // are never taken for placeholders.
    const std::size_t at = template_text.find("{}");
    // With no placeholder left, at is npos and substr takes the whole rest, so the tail must be
    // appended before the return below.
    out.append(template_text.substr(0, at));
    if (at == std::string_view::npos) return out;
    if (next_argument < arguments.size()) out.append(arguments[next_argument]);
    ++next_argument;
    template_text.remove_prefix(at + 2);
  }
}

std::string fill_placeholders(std::string_view template_text, std::initializer_list<std::string_view> arguments) {
  return fill_placeholders(template_text, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

std::string format_bytes(std::uint64_t bytes, Language language) {
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  constexpr Unit kUnits[] = {{1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "KB"}, {1, "B"}};
  // Zero is below every unit size, so the loop finds no match and this default gives "0 B".
  const Unit* unit = &kUnits[3];
  for (const Unit& u : kUnits) {
    if (u.size <= bytes) {
      unit = &u;
      break;
    }
  }
  const double quotient = static_cast<double>(bytes) / static_cast<double>(unit->size);
  // The limit is tested on the unrounded quotient: 99.99 GB is below 100, keeps one decimal and
  // prints as "100.0 GB".
  std::string number = (unit->size == kUnits[0].size && quotient < 100) ? fmt::format("{:.1f}", quotient)
                                                                        : fmt::format("{:.0f}", quotient);
  if (language == Language::PtBr) std::replace(number.begin(), number.end(), '.', ',');
  return fmt::format("{} {}", number, unit->name);
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  // The remainder decides the rounding, so 61 s gives 1 + 1 = 2 min. 3541 s gives 59 + 1 = 60 min,
  // which passes the minute branch and ends as "1 h".
  const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  if (minutes < 60) return fmt::format("{} min", minutes);
  const std::uint64_t hours = minutes / 60;
  const std::uint64_t rest = minutes % 60;
  if (rest == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, rest);
}

}  // namespace ov
