// Measuring, wrapping and shortening text on the design canvas with the
// Skin's faces. Widths are sums of unscaled glyph advances times size / units
// per em (no kerning, no shaping), so a layout depends only on the characters,
// the face and the size, and a drawn text is exactly as wide as measured.
//
// Texts are UTF-8 and are never split inside a character; a byte that is not
// valid UTF-8 counts as U+FFFD. A character outside the face uses the
// missing-glyph glyph. None of these fail or change the Skin, and each walks
// its text once, so any input ends with output bounded by its length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "skin/skin.h"

namespace ov {

// The advance width of the text in canvas units; 0 for an empty text.
float measure_text(const Skin& skin, FontWeight weight, std::string_view text, float size);

// Greedy word wrap to the width. Every line feed starts a paragraph (so a
// trailing one gives an empty last line); words are split at runs of Unicode
// white space and joined by one space; a line exactly as wide as the width
// fits. A word too long for a line is placed character by character, never
// leaving a line empty. An empty text gives one empty line.
std::vector<std::string> wrap_text(const Skin& skin, FontWeight weight, std::string_view text, float size, float width);

// The text itself when it fits the width; otherwise the longest prefix of
// whole characters that fits with "…" after it, trailing white space removed;
// "…" alone when not even one character fits.
std::string ellipsize(const Skin& skin, FontWeight weight, std::string_view text, float size, float width);

}  // namespace ov
