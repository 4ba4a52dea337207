// Text wrapping and shortening on arbitrary bytes, as news posts and status
// messages from the host reach them. The first byte chooses the face, the
// size and the width (down to zero); the rest is the text. Whatever the text,
// the layout ends, keeps its output within the input's size and never leaves
// a line feed inside a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text_layout.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const ov::Skin& skin() {
  static const ov::Skin* const kSkin = new ov::Skin(ov::load_embedded_faces());
  return *kSkin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto weight = static_cast<ov::FontWeight>(data[0] % 4);  // 3 is beyond Black
  const float font_size = 8.0F + static_cast<float>((data[0] >> 2) % 8) * 2.0F;
  const float width = static_cast<float>((data[0] >> 5) % 8) * 40.0F;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const float measured = ov::measure_text(skin(), weight, text, font_size);
  require(measured >= 0.0F);

  const auto lines = ov::wrap_text(skin(), weight, text, font_size, width);
  require(!lines.empty());
  std::size_t line_bytes = 0;
  for (const std::string& line : lines) {
    require(line.find('\n') == std::string::npos);
    line_bytes += line.size();
  }
  // Words are joined by one space where at least one white-space byte stood,
  // and every line but a paragraph's own comes from a cut inside a word.
  require(line_bytes <= text.size());
  require(lines.size() <= text.size() + 1);

  const std::string shortened = ov::ellipsize(skin(), weight, text, font_size, width);
  require(shortened.size() <= text.size() + 3);
  if (shortened != text) require(shortened.ends_with("\u2026"));
  return 0;
}
