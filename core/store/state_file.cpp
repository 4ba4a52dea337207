/*
 * Turns the install's state record into JSON text and back, and keeps the JSON values inside it in
 * one normal form. load_state reads the file and hands its bytes to parse_state, which reads the
 * object and then applies the rules on pending paths and schema; any refusal there yields an
 * unusable state rather than an error. serialize_state goes the other way and refuses text that is
 * not UTF-8 and numbers without a spelling. Both directions, and set_setting, normalize values, so
 * key order and duplicates make no difference when states are compared.
 */
#include "store/state_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "store/file_ops.h"
#include "store/staging.h"
#include "store/store_internal.h"

namespace ov {

bool StateFields::operator==(const StateFields& o) const {
  // A field added to StateFields must be compared here too, or two states differing only in it
  // count as equal.
  return current_build == o.current_build && previous_build == o.previous_build && asset_version == o.asset_version &&
         last_sequence == o.last_sequence && launcher_settings == o.launcher_settings;
}

bool StateFile::operator==(const StateFile& o) const {
  return fields() == o.fields() && schema == o.schema && pending_files == o.pending_files &&
         pending_removals == o.pending_removals && extra == o.extra;
}

// ---------------------------------------------------------------------------
// JSON values as the state holds them

namespace {

// Objects are sorted and deduplicated (last value wins) and numbers get a
// spelling when they lack one, so that what is held in memory is exactly
// what reading the written file gives back. Values nest at most 128 deep
// (the reader's limit), so recursion is bounded.
void normalize_in_place(json::Value& v) {
  if (auto* n = std::get_if<json::Number>(&v.v)) {
    // Existing text is kept as it is, even where the same number could be spelled otherwise.
    if (n->text.empty()) {
      switch (n->kind) {
        case json::Number::Kind::Unsigned:
          n->text = std::to_string(n->u);
          break;
        case json::Number::Kind::Negative:
          n->text = std::to_string(n->i);
          break;
        case json::Number::Kind::Float:
          // Infinity and NaN have no JSON spelling; their text stays empty, which makes writable
          // refuse them later.
          if (std::isfinite(n->f)) n->text = fmt::format("{}", n->f);
          break;
        case json::Number::Kind::Big:
          break;
      }
    }
  } else if (auto* a = std::get_if<json::Array>(&v.v)) {
    for (auto& e : *a) normalize_in_place(e);
  } else if (auto* o = std::get_if<json::Object>(&v.v)) {
    // Stable sort keeps duplicates in document order; the last one stays.
    std::stable_sort(o->begin(), o->end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The object {"b":1,"a":2,"b":3} is sorted to a:2, b:1, b:3; the second b then overwrites the
    // first in out, leaving a:2, b:3.
    json::Object out;
    out.reserve(o->size());
    for (auto& kv : *o) {
      if (!out.empty() && out.back().first == kv.first)
        out.back().second = std::move(kv.second);
      else
        out.push_back(std::move(kv));
    }
    for (auto& kv : out) normalize_in_place(kv.second);
    *o = std::move(out);
  }
}

// A value the writer can put into a file that reads back as the same value.
bool writable(const json::Value& v) {
  // An empty text means normalize_in_place found no spelling, so this check needs normalized
  // input.
  if (auto* n = std::get_if<json::Number>(&v.v)) return !n->text.empty();
  if (auto* s = std::get_if<std::string>(&v.v)) return is_valid_utf8(*s);
  if (auto* a = std::get_if<json::Array>(&v.v)) return std::all_of(a->begin(), a->end(), writable);
  if (auto* o = std::get_if<json::Object>(&v.v))
    return std::all_of(o->begin(), o->end(),
                       [](const auto& kv) { return is_valid_utf8(kv.first) && writable(kv.second); });
  return true;
}

}  // namespace

json::Value normalized_json(json::Value v) {
  normalize_in_place(v);
  return v;
}

// The result points into settings and lasts only until that object changes. A key holding JSON
// null still gives a pointer, unlike an absent key.
const json::Value* setting(const json::Value& settings, std::string_view key) {
  const auto* o = std::get_if<json::Object>(&settings.v);
  if (!o) return nullptr;
  const json::Value* found = nullptr;
  // No early exit: in an object not yet normalized the last duplicate wins, as it would after
  // normalizing.
  for (const auto& [k, v] : *o)
    if (k == key) found = &v;
  return found;
}

void set_setting(json::Value& settings, std::string_view key, json::Value value) {
  if (!std::holds_alternative<json::Object>(settings.v)) settings.v = json::Object{};
  auto& o = std::get<json::Object>(settings.v);
  // Every entry with this key goes first, so the insert below can't create a duplicate.
  std::erase_if(o, [&](const auto& kv) { return kv.first == key; });
  // The binary search needs the keys already in ascending byte order; inserting at the found place
  // keeps them so. Adding "b" to a, c lands before c.
  const auto at =
      std::lower_bound(o.begin(), o.end(), key, [](const auto& kv, std::string_view k) { return kv.first < k; });
  o.emplace(at, std::string(key), normalized_json(std::move(value)));
}

void remove_setting(json::Value& settings, std::string_view key) {
  if (auto* o = std::get_if<json::Object>(&settings.v))
    std::erase_if(*o, [&](const auto& kv) { return kv.first == key; });
}

// ---------------------------------------------------------------------------
// Written form

ov::expected<std::string, std::string> serialize_state(const StateFile& state) {
  // Normalizing a copy leaves the caller's state untouched and gives numbers the text that
  // writable looks for.
  const json::Value settings = normalized_json(state.launcher_settings);
  if (!writable(settings)) return ov::unexpected(std::string("launcher settings can't be written"));
  for (const auto& list : {&state.pending_files, &state.pending_removals})
    for (const auto& p : *list)
      if (!is_valid_utf8(p)) return ov::unexpected(std::string("a pending path is not UTF-8"));

  json::Writer w(true);
  auto opt = [&](const auto& o) {
    if (o)
      w.u64(*o);
    else
      w.null();
  };
  w.begin_object();
  w.key("schema");
  w.u64(state.schema);
  w.key("current_build");
  opt(state.current_build);
  w.key("previous_build");
  opt(state.previous_build);
  w.key("asset_version");
  opt(state.asset_version);
  w.key("last_sequence");
  w.u64(state.last_sequence);
  w.key("launcher_settings");
  w.value(settings);
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    // An empty list is left out altogether; reading a file without the key gives the same empty
    // list.
    if (items.empty()) return;
    w.key(key);
    w.begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
  };
  list("pending_files", state.pending_files);
  list("pending_removals", state.pending_removals);
  // The map must not hold one of the eight known keys: it would be written twice, and
  // read_state_object refuses a repeated known key.
  for (const auto& [k, v] : state.extra) {  // std::map: ascending byte order
    json::Value nv = normalized_json(v);
    if (!is_valid_utf8(k) || !writable(nv))
      return ov::unexpected(fmt::format("the key {} can't be written", quoted_name(k)));
    w.key(k);
    w.value(nv);
  }
  w.end_object();
  return w.take();
}

// ---------------------------------------------------------------------------
// Reading

bool pending_path_ok(std::string_view text) {
  // Data paths are accepted straight away; the rest is for build files, as open_for_mending names
  // them. "client/7/bin/a" leaves "7/bin/a", whose part before the slash must be a number;
  // "client/7" has no file part and is refused.
  if (check_data_path(text)) return true;
  if (!check_safe_path(text)) return false;
  constexpr std::string_view prefix = "client/";
  if (!text.starts_with(prefix)) return false;
  const auto rest = text.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // The safe-path rule already refused an empty component after the number.
  return parse_canonical_u32(rest.substr(0, slash)).has_value();
}

namespace {

json::Result<std::optional<std::uint64_t>> read_optional(json::Reader& r, std::uint64_t max, std::string_view what) {
  auto t = r.peek();
  if (!t) return ov::unexpected(t.error());
  // JSON null succeeds with an empty optional, which callers must tell apart from the error of a
  // failed read.
  if (*t == json::Type::Null) {
    if (auto n = r.read_null(); !n) return ov::unexpected(n.error());
    return std::optional<std::uint64_t>{};
  }
  auto v = r.read_unsigned(max, what);
  if (!v) return ov::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

json::Result<std::vector<std::string>> read_string_list(json::Reader& r) {
  std::vector<std::string> out;
  if (auto b = r.begin_array("a sequence"); !b) return ov::unexpected(b.error());
  while (true) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) break;
    auto s = r.read_string();
    if (!s) return ov::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// The state's object, or nullopt on any syntax, type or duplicate failure.
std::optional<StateFile> read_state_object(std::string_view bytes) {
  json::Reader r(bytes);
  auto t = r.peek();
  if (!t || *t != json::Type::Object) return std::nullopt;
  if (!r.begin_object("struct StateFile")) return std::nullopt;

  StateFile s;
  // Only schema is required; any other known key left out keeps its default from StateFile.
  bool have_schema = false;
  // Which of the eight known keys were seen, in table order.
  std::array<bool, 8> seen{};
  // The positions match the case numbers in the switch below, so reordering or inserting a name
  // means renumbering the cases and resizing seen.
  static constexpr std::array<std::string_view, 8> known = {"schema",        "current_build",   "previous_build",
                                                            "asset_version", "last_sequence",   "launcher_settings",
                                                            "pending_files", "pending_removals"};

  while (true) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string& k = **key;
    const auto it = std::find(known.begin(), known.end(), k);
    if (it == known.end()) {
      auto v = r.read_value();
      if (!v) return std::nullopt;
      // Unknown keys are kept for the next save; a repeated one overwrites its earlier value
      // instead of failing.
      s.extra[k] = normalized_json(std::move(*v));
      continue;
    }
    const auto idx = static_cast<std::size_t>(it - known.begin());
    if (seen[idx]) return std::nullopt;
    seen[idx] = true;
    switch (idx) {
      case 0: {
        auto v = r.read_u32();
        if (!v) return std::nullopt;
        s.schema = *v;
        have_schema = true;
        break;
      }
      case 1:
      case 2: {
        auto v = read_optional(r, UINT32_MAX, "u32");
        if (!v) return std::nullopt;
        auto& field = idx == 1 ? s.current_build : s.previous_build;
        if (*v) field = static_cast<std::uint32_t>(**v);
        break;
      }
      case 3: {
        auto v = read_optional(r, UINT64_MAX, "u64");
        if (!v) return std::nullopt;
        s.asset_version = *v;
        break;
      }
      case 4: {
        auto v = r.read_u64();
        if (!v) return std::nullopt;
        s.last_sequence = *v;
        break;
      }
      case 5: {
        auto v = r.read_value();
        if (!v) return std::nullopt;
        s.launcher_settings = normalized_json(std::move(*v));
        break;
      }
      default: {
        auto v = read_string_list(r);
        if (!v) return std::nullopt;
        (idx == 6 ? s.pending_files : s.pending_removals) = std::move(*v);
        break;
      }
    }
  }
  if (!r.finish()) return std::nullopt;
  if (!have_schema) return std::nullopt;
  return s;
}

}  // namespace

std::optional<StateFile> parse_state(std::string_view bytes) {
  auto s = read_state_object(bytes);
  if (!s) return std::nullopt;
  // One bad path rejects the whole state, since these entries name files that a commit moves or
  // deletes.
  for (const auto* list : {&s->pending_files, &s->pending_removals})
    for (const auto& p : *list)
      if (!pending_path_ok(p)) return std::nullopt;
  // Any schema above 0 is accepted and later written back as read.
  if (s->schema == 0) return std::nullopt;
  return s;
}

ov::expected<StateLoad, InstallError> load_state(const Path& path) {
  // A link, FIFO or device in place of the file is damage like bad content:
  // following or waiting on it would let it hang or redirect the opening.
  auto bytes = read_whole_file(path, FinalLink::Refuse);
  if (!bytes) {
    // Missing and damaged files are outcomes the caller can act on; other failures, such as denied
    // access, go back as errors so an unreadable state isn't taken for a lost one.
    if (bytes.error().code == ENOENT) return StateLoad{StateLoad::Kind::Missing, {}};
    if (is_not_a_regular_file(bytes.error())) return StateLoad{StateLoad::Kind::Unusable, {}};
    return ov::unexpected(store_io_error("read", path, bytes.error()));
  }
  auto s = parse_state(*bytes);
  if (!s) return StateLoad{StateLoad::Kind::Unusable, {}};
  return StateLoad{StateLoad::Kind::Loaded, std::move(*s)};
}

}  // namespace ov
