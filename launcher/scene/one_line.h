// Texts from outside the table (a date or an author from the panel, a folder
// from the uninstall, the stored game version) shown on a line of their own.
#pragma once

#include <string>

namespace ov {

// Tabs, line feeds, carriage returns, vertical tabs, form feeds and the line
// and paragraph separators each become one space, so the text is drawn as one
// line instead of with missing glyphs.
std::string one_line(std::string text);

}  // namespace ov
