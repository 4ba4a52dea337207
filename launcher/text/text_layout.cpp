/*
 * Measures, wraps and shortens text by adding up character advances. Each public function first
 * builds an Advances for one face and size. wrap_text then cuts the text at line feeds,
 * wrap_paragraph finds the words, and one LineBreaker collects them into the result. That breaker
 * keeps its current line between calls, so each paragraph has to end with finish_line before the
 * next begins.
 */
#include "text/text_layout.h"

#include "base/text.h"

namespace ov {

namespace {

constexpr char32_t kEllipsis = U'\u2026';

// Scales font units to canvas units for one face and size.
class Advances {
 public:
  // The scale is computed from face_, which works because face_ is declared, and so initialised,
  // before k_.
  Advances(const Skin& skin, FontWeight weight, float size)
      : face_(skin.face(weight)), k_(size / static_cast<float>(face_.units_per_em())) {}

  float of(char32_t c) const { return static_cast<float>(face_.char_advance(c)) * k_; }

  float of(std::string_view text) const {
    float width = 0;
    // next_scalar moves i past the character it reads, so the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) width += of(next_scalar(text, i));
    return width;
  }

 private:
  const FontFace& face_;
  float k_;
};

// One paragraph's lines, built word by word.
class LineBreaker {
 public:
  LineBreaker(const Advances& advances, float width, std::vector<std::string>& lines)
      : advances_(advances), width_(width), space_(advances.of(U' ')), lines_(lines) {}

  void add_word(std::string_view word) {
    const float w = advances_.of(word);
    if (!line_.empty() && width_ >= line_width_ + space_ + w) {
      line_ += ' ';
      line_ += word;
      line_width_ += w + space_;
      return;
    }
    // A word that doesn't fit starts on a fresh line. An empty line skips this, or it would be
    // stored as a blank one; the word then goes in by character whether or not it is too long.
    if (!line_.empty()) finish_line();
    place_by_character(word);
  }

  void finish_line() {
    lines_.push_back(std::move(line_));
    // A moved-from string has unspecified content, so it is cleared before the next line is built
    // in it.
    line_.clear();
    line_width_ = 0;
  }

 private:
  void place_by_character(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t start = i;
      const float c = advances_.of(next_scalar(word, i));
      // Without the empty check, a character wider than the width would push a blank line first.
      // With room for three digits, "12345678" becomes "123", "456" and "78", and "78" stays open
      // for the next word.
      if (!line_.empty() && line_width_ + c > width_) finish_line();
      // The source bytes are copied, not the decoded character.
      line_.append(word.substr(start, i - start));
      line_width_ += c;
    }
  }

  const Advances& advances_;
  float width_;
  float space_;
  std::vector<std::string>& lines_;
  std::string line_;
  float line_width_ = 0;
};

void wrap_paragraph(std::string_view paragraph, LineBreaker& breaker) {
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < paragraph.size();) {
    const std::size_t at = i;
    if (is_white_space(next_scalar(paragraph, i))) {
      if (word_start != std::string_view::npos) breaker.add_word(paragraph.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end has no white space after it to trigger add_word in the loop.
  if (word_start != std::string_view::npos) breaker.add_word(paragraph.substr(word_start));
  // Runs even without words, which is how a blank paragraph yields its empty line.
  breaker.finish_line();
}

// The end of the text once trailing white space is cut off.
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_scalar(text, i))) end = i;
  }
  return end;
}

}  // namespace

float measure_text(const Skin& skin, FontWeight weight, std::string_view text, float size) {
  return Advances(skin, weight, size).of(text);
}

std::vector<std::string> wrap_text(const Skin& skin, FontWeight weight, std::string_view text, float size,
                                   float width) {
  const Advances advances(skin, weight, size);
  std::vector<std::string> lines;
  LineBreaker breaker(advances, width, lines);
  for (;;) {
    const std::size_t feed = text.find('\n');
    wrap_paragraph(text.substr(0, feed), breaker);
    if (feed == std::string_view::npos) return lines;
    text.remove_prefix(feed + 1);
  }
}

std::string ellipsize(const Skin& skin, FontWeight weight, std::string_view text, float size, float width) {
  const Advances advances(skin, weight, size);
  if (advances.of(text) <= width) return std::string(text);
  // This is negative when the ellipsis alone is too wide; the loop then stops at the first
  // character and only the ellipsis is returned.
  const float room = width - advances.of(kEllipsis);
  float taken_width = 0;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size();) {
    taken_width += advances.of(next_scalar(text, i));
    if (taken_width > room) break;
    // Moves only after a character has fitted, so the cut falls on a character boundary.
    taken = i;
  }
  std::string out(text.substr(0, end_without_white_space(text.substr(0, taken))));
  append_utf8(out, kEllipsis);
  return out;
}

}  // namespace ov
