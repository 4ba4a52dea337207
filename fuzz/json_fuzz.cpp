// The JSON pull reader on arbitrary bytes: whole-document parsing at a small
// and the manifest's nesting limit, a pull walk that skips every value, and
// the writer's output read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

// Walks the document with the pull interface only, the way record readers
// do: objects key by key, arrays element by element, scalars typed.
void pull_walk(std::string_view doc) {
  ov::json::Reader r(doc, ov::json::Options{16});
  unsigned budget = 100000;
  std::vector<bool> in_object;  // the open containers
  for (;;) {
    if (--budget == 0) return;
    if (!in_object.empty()) {
      if (in_object.back()) {
        auto k = r.next_key();
        if (!k) return;
        if (!*k) {
          in_object.pop_back();
          if (in_object.empty()) break;
          continue;
        }
      } else {
        auto more = r.next_element();
        if (!more) return;
        if (!*more) {
          in_object.pop_back();
          if (in_object.empty()) break;
          continue;
        }
      }
    }
    auto t = r.peek();
    if (!t) return;
    switch (*t) {
      case ov::json::Type::Object:
        if (!r.begin_object("a map")) return;
        in_object.push_back(true);
        continue;
      case ov::json::Type::Array:
        if (!r.begin_array("a sequence")) return;
        in_object.push_back(false);
        continue;
      case ov::json::Type::Number:
        if (!r.read_u64()) return;
        break;
      default:
        if (!r.skip_value()) return;
    }
    if (in_object.empty()) break;
  }
  (void)r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  for (unsigned depth : {4u, 128u}) {
    auto v = ov::json::parse(doc, ov::json::Options{depth});
    if (!v) {
      if (v.error().message.empty()) std::abort();
      continue;
    }
    for (bool pretty : {false, true}) {
      ov::json::Writer w(pretty);
      w.value(*v);
      auto back = ov::json::parse(w.text(), ov::json::Options{depth});
      if (!back || !(*back == *v)) std::abort();
    }
  }
  pull_walk(doc);
  return 0;
}
