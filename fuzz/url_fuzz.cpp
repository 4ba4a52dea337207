// Every accepted URL must serialise to a text that parses back to itself:
// anything else means the parser and the serialiser disagree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = ov::parse_url(text);
  if (!url) {
    if (ov::url_error_text(url.error()).empty()) std::abort();
    return 0;
  }
  const std::string href = url->href();
  const auto again = ov::parse_url(href);
  if (!again) {
    std::fprintf(stderr, "href %s does not parse: %s\n", href.c_str(),
                 std::string(ov::url_error_text(again.error())).c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "href %s parses to %s\n", href.c_str(), again->href().c_str());
    std::abort();
  }
  const auto origin = ov::url_origin(*url);
  if (origin.has_value() != (url->is_special() && url->scheme != "file")) std::abort();
  if (origin && origin != ov::url_origin(*again)) std::abort();
  return 0;
}
