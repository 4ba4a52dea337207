// The panel's answers and texts on arbitrary bytes. The first byte chooses
// whether the answer counts as cut and the limit of the text cleaning; the
// rest is the answer. Whatever the panel sends, the results keep their
// promises: cleaned texts within their limits and free of the dropped
// characters, at most 20 posts, none without both title and content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fetch/panel.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool clean(std::string_view text, std::size_t limit) {
  if (!ov::is_valid_utf8(text)) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = ov::next_scalar(text, i);
    ++count;
    bool dropped = (c < 0x20 && c != 0x09 && c != 0x0a) || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) ||
                   (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
    if (dropped) return false;
  }
  return count <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool cut = data[0] & 1;
  const std::size_t limit = 1 + (data[0] >> 1);
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  require(clean(ov::sanitize_text(body, limit), limit));

  ov::PanelBody answer{body, cut};
  if (auto status = ov::parse_server_status(answer)) require(status->players <= 1000000);

  if (auto posts = ov::parse_news(answer)) {
    require(posts->size() <= 20);
    for (const auto& p : *posts) {
      require(!(p.title.empty() && p.content.empty()));
      require(clean(p.title, 120) && clean(p.content, 4000) && clean(p.author, 40) && clean(p.created_at, 32));
    }
  }
  return 0;
}
