#include "scene/one_line.h"

#include <array>
#include <string_view>

namespace ov {

// Built into a fresh string: g++ 12 at -O2 reports a false overlap in an
// in-place std::string::replace, which -Werror turns into a failed build.
std::string one_line(std::string text) {
  static constexpr std::array<std::string_view, 2> kSeparators{"\u2028", "\u2029"};
  std::string out;
  out.reserve(text.size());
  const std::string_view view(text);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t separator = 0;
    for (std::string_view s : kSeparators)
      if (view.substr(i).starts_with(s)) separator = s.size();
    if (separator != 0) {
      out.push_back(' ');
      i += separator;
      continue;
    }
    const char c = text[i++];
    out.push_back(c >= '\t' && c <= '\r' ? ' ' : c);
  }
  return out;
}

}  // namespace ov
