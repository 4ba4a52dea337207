/*
 * Puts text on a single line by turning its breaks and tabs into spaces.
 */
#include "skin/scene/one_line.h"

#include <array>
#include <string_view>

namespace ov {

std::string one_line(std::string text) {
  static constexpr std::array<std::string_view, 2> kSeparators{"\u2028", "\u2029"};
  for (char& c : text) {
    // The range also takes in vertical tab and form feed; CR LF becomes two spaces.
    if (c >= '\t' && c <= '\r') c = ' ';
  }
  for (std::string_view separator : kSeparators) {
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at + 1)) {
      text.replace(at, separator.size(), " ");
    }
  }
  return text;
}

}  // namespace ov
