/*
 * Turns manifest JSON into structs and writes the structs back as JSON. The three parse functions
 * at the end run one record reader each over a whole document: the full manifest, its schema
 * number alone, or its keys alone. Most records go through read_record, which gets a table of
 * fields and calls back with the index of the field whose value is to be read next. Pack and music
 * entries mix a key of their own with the keys of a file reference, so they are read by hand in
 * two steps. All readers advance one shared Reader and hand the first error straight up as a
 * Result.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>

#include <array>

namespace ov {
namespace {

using json::Reader;
using json::Result;
using json::Type;

using json::Field;
using json::Presence;
using json::read_record;

// Used by the readers that walk their keys by hand; records read through read_record state their
// needs in the field table instead.
json::Error missing_field(const Reader& r, std::string_view key) {
  return r.error(fmt::format("missing field `{}`", key));
}

json::Error duplicate_field(const Reader& r, std::string_view key) {
  return r.error(fmt::format("duplicate field `{}`", key));
}

// Stores a successful read into `out`, or passes the error on.
template <typename T, typename U>
Result<void> store(Result<T>&& value, U& out) {
  // On failure `out` keeps the value it had.
  if (!value) return ov::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Takes the null out of the input when there is one. Any other value is only peeked at and still
// waits to be read, so after false the caller must read it next.
Result<bool> is_null(Reader& r) {
  auto type = r.peek();
  if (!type) return ov::unexpected(type.error());
  if (*type != Type::Null) return false;
  if (auto ok = r.read_null(); !ok) return ov::unexpected(ok.error());
  return true;
}

// An explicit null gives an unset optional, while "" gives a set one that holds an empty string.
Result<std::optional<std::string>> read_optional_string(Reader& r) {
  auto null = is_null(r);
  if (!null) return ov::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto s = r.read_string();
  if (!s) return ov::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

// Keeps the order and any duplicates. An empty array gives an empty list, and one bad element
// fails the whole list.
Result<std::vector<std::string>> read_string_list(Reader& r) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ov::unexpected(ok.error());
  std::vector<std::string> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) return out;
    auto s = r.read_string();
    if (!s) return ov::unexpected(s.error());
    out.push_back(std::move(*s));
  }
}

// The list readers of PackRef and MusicRef: an own text key read at once,
// everything else kept for file_ref_from_flattened.
template <typename T>
Result<std::vector<T>> read_flattened_refs(Reader& r, std::string_view expected, std::string_view own_key,
                                           std::string T::*own) {
  // For {"name":"a","url":"u","sha256":"h","size":5} with "name" as own key, "a" goes straight
  // into the item, the other three pairs go into `rest`, and file_ref_from_flattened makes the
  // file reference from them once the object has ended.
  if (auto ok = r.begin_array("a sequence"); !ok) return ov::unexpected(ok.error());
  std::vector<T> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) return out;
    auto type = r.peek();
    if (!type) return ov::unexpected(type.error());
    // An entry must be an object. Arrays, null and the like are turned away here with the record's
    // name in the error.
    if (*type != Type::Object) return ov::unexpected(r.invalid_type(expected));
    if (auto ok = r.begin_object(expected); !ok) return ov::unexpected(ok.error());
    T item;
    bool have_own = false;
    // Holds the pairs in document order, repeated keys included, because duplicates among them are
    // found only in the second step.
    json::Object rest;
    for (;;) {
      auto key = r.next_key();
      if (!key) return ov::unexpected(key.error());
      if (!*key) break;
      if (**key == own_key) {
        // Checked before the second value is read, so a repeated own key fails even if both values
        // are equal.
        if (have_own) return ov::unexpected(duplicate_field(r, own_key));
        auto s = r.read_string();
        if (!s) return ov::unexpected(s.error());
        item.*own = std::move(*s);
        have_own = true;
        continue;
      }
      // Keys that nobody knows are read as well, since their value has to be passed to reach the
      // next key. The second step then ignores them.
      auto v = r.read_value();
      if (!v) return ov::unexpected(v.error());
      rest.emplace_back(std::move(**key), std::move(*v));
    }
    // Comes before the file keys are looked at, so an empty object is reported as lacking its own
    // key, not "url".
    if (!have_own) return ov::unexpected(missing_field(r, own_key));
    // A wrong type in a file key surfaces only here, after the whole entry has been read, so the
    // reader that makes the error already stands past the faulty value.
    auto file = file_ref_from_flattened(rest, r);
    if (!file) return ov::unexpected(file.error());
    item.file = std::move(*file);
    out.push_back(std::move(item));
  }
}

// A kept JSON value converted the way the FileRef reader converts it.
Result<std::string> flattened_string(const json::Value& v, const Reader& at) {
  if (auto s = std::get_if<std::string>(&v.v)) return *s;
  return ov::unexpected(at.error(fmt::format("invalid type: {}, expected a string", json::describe(v))));
}

// Tells a wrong value from a wrong type: 5 is accepted, -5 is an invalid value because it is a
// number of the wrong sign, and "5" in quotes is an invalid type. The caller sees different
// messages for the two.
Result<std::uint64_t> flattened_u64(const json::Value& v, const Reader& at) {
  if (auto n = std::get_if<json::Number>(&v.v)) {
    if (n->kind == json::Number::Kind::Unsigned) return n->u;
    if (n->kind == json::Number::Kind::Negative)
      return ov::unexpected(at.error(fmt::format("invalid value: {}, expected u64", json::describe(v))));
  }
  return ov::unexpected(at.error(fmt::format("invalid type: {}, expected u64", json::describe(v))));
}

// The rotations keep the order they have in the document.
Result<std::vector<Rotation>> read_rotation_list(Reader& r) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ov::unexpected(ok.error());
  std::vector<Rotation> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) return out;
    auto rot = read_rotation(r);
    if (!rot) return ov::unexpected(rot.error());
    out.push_back(std::move(*rot));
  }
}

template <typename T>
Result<T> whole_document(std::string_view document, Result<T> (*read)(Reader&)) {
  // The depth limit holds for each of the three parse functions, as they all come through here.
  Reader r(document, json::Options{kManifestMaxDepth});
  auto value = read(r);
  if (!value) return value;
  // Must follow the read: a document whose value was read well can still fail at its end, and then
  // the value is dropped.
  if (auto ok = r.finish(); !ok) return ov::unexpected(ok.error());
  return value;
}

// Checks the shape and the types only. What the values mean, such as whether the schema number is
// a known one, is left to the caller.
Result<RawManifest> read_raw_manifest(Reader& r) {
  // The position in this table is the index the switch below receives: "status" is entry 7 and is
  // read by case 7. A field put in the middle shifts every later case, and the array size and the
  // "15 elements" text must change with it. Optional goes with std::optional members, whose
  // readers also take null; Defaulted goes with members that start out empty, whose readers do
  // not.
  static constexpr std::array<Field, 15> fields{{
      {"schema", Presence::Required},
      {"sequence", Presence::Required},
      {"build", Presence::Required},
      {"display_version", Presence::Required},
      {"min_build", Presence::Required},
      {"platforms", Presence::Required},
      {"assets", Presence::Required},
      {"status", Presence::Optional},
      {"endpoints", Presence::Required},
      {"art", Presence::Optional},
      {"mirrors", Presence::Defaulted},
      {"moved_to", Presence::Optional},
      {"host_pin", Presence::Optional},
      {"discord_url", Presence::Optional},
      {"keys", Presence::Defaulted},
  }};
  RawManifest m;
  auto ok = read_record(r, "struct RawManifest", "struct RawManifest with 15 elements", fields,
                        [&](std::size_t i) -> Result<void> {
                          switch (i) {
                            case 0:
                              return store(r.read_u32(), m.schema);
                            case 1:
                              return store(r.read_u64(), m.sequence);
                            case 2:
                              return store(r.read_u32(), m.build);
                            case 3:
                              return store(r.read_string(), m.display_version);
                            case 4:
                              return store(r.read_u32(), m.min_build);
                            case 5:
                              return store(deserialize_platform_files_map(r), m.platforms);
                            case 6:
                              return store(read_asset_set(r), m.assets);
                            case 7:
                              return store(read_status_override(r), m.status);
                            case 8:
                              return store(read_endpoints(r), m.endpoints);
                            case 9:
                              return store(read_optional_file_ref(r), m.art);
                            case 10:
                              return store(read_string_list(r), m.mirrors);
                            case 11:
                              return store(read_optional_string(r), m.moved_to);
                            case 12:
                              return store(read_optional_string(r), m.host_pin);
                            case 13:
                              return store(read_optional_string(r), m.discord_url);
                            // Index 14, "keys". A field added at the end needs a case of its own,
                            // or its value would be read as key info.
                            default:
                              return store(read_key_info(r), m.keys);
                          }
                        });
  if (!ok) return ov::unexpected(ok.error());
  return m;
}

// Reads the number as 64 bits, while the full manifest takes 32. A schema of 5000000000 can
// therefore still be reported from here although the full read would refuse it.
Result<std::uint64_t> read_head(Reader& r) {
  static constexpr std::array<Field, 1> fields{{{"schema", Presence::Required}}};
  std::uint64_t schema = 0;
  auto ok = read_record(r, "struct Head", "struct Head with 1 element", fields,
                        [&](std::size_t) { return store(r.read_u64(), schema); });
  if (!ok) return ov::unexpected(ok.error());
  return schema;
}

// Takes only the key info from the top level. Without a "keys" entry the result is an empty
// KeyInfo, not an error.
Result<KeyInfo> read_unverified(Reader& r) {
  static constexpr std::array<Field, 1> fields{{{"keys", Presence::Defaulted}}};
  KeyInfo keys;
  // Its one value has a default, so an empty array is a complete record.
  auto ok = read_record(r, "struct Unverified", "struct Unverified", fields,
                        [&](std::size_t) { return store(read_key_info(r), keys); });
  if (!ok) return ov::unexpected(ok.error());
  return keys;
}

// Writer helpers.
void write_file_ref(json::Writer& w, const FileRef& f) {
  // Writes the three pairs without braces, so the caller must have an object open. Pack and music
  // entries rely on this to set them beside their own key, the form read_flattened_refs expects.
  w.key("url");
  w.string(f.url);
  w.key("sha256");
  w.string(f.sha256);
  w.key("size");
  w.u64(f.size);
}

// The nested form, for places where a file reference is a value of its own: client, launcher, blob
// index and art.
void write_file_ref_object(json::Writer& w, const FileRef& f) {
  w.begin_object();
  write_file_ref(w, f);
  w.end_object();
}

// An unset value leaves out the key instead of writing null. A set but empty string is written as
// "" and so stays set when read back.
void write_optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  if (!s) return;
  w.key(key);
  w.string(*s);
}

}  // namespace

// Reads the nested form of a file reference. file_ref_from_flattened reads the same three keys
// from kept pairs, so a change to the fields has to be made in both, and in write_file_ref.
Result<FileRef> deserialize_file_ref(Reader& r) {
  static constexpr std::array<Field, 3> fields{{
      {"url", Presence::Required},
      {"sha256", Presence::Required},
      {"size", Presence::Required},
  }};
  FileRef f;
  auto ok =
      read_record(r, "struct FileRef", "struct FileRef with 3 elements", fields, [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0:
            return store(r.read_string(), f.url);
          case 1:
            return store(r.read_string(), f.sha256);
          default:
            return store(r.read_u64(), f.size);
        }
      });
  if (!ok) return ov::unexpected(ok.error());
  return f;
}

// Null means no file; anything else must be a complete file reference, as a partial one is an
// error and not an unset value.
Result<std::optional<FileRef>> read_optional_file_ref(Reader& r) {
  auto null = is_null(r);
  if (!null) return ov::unexpected(null.error());
  if (*null) return std::optional<FileRef>{};
  auto f = deserialize_file_ref(r);
  if (!f) return ov::unexpected(f.error());
  return std::optional<FileRef>{std::move(*f)};
}

// Both fields have the same type, so the callback only picks the target: index 0 is the client,
// the other one the launcher.
Result<PlatformFiles> read_platform_files(Reader& r) {
  static constexpr std::array<Field, 2> fields{{
      {"client", Presence::Required},
      {"launcher", Presence::Required},
  }};
  PlatformFiles p;
  auto ok = read_record(
      r, "struct PlatformFiles", "struct PlatformFiles with 2 elements", fields,
      [&](std::size_t i) -> Result<void> { return store(deserialize_file_ref(r), i == 0 ? p.client : p.launcher); });
  if (!ok) return ov::unexpected(ok.error());
  return p;
}

// The keys are free names, not a fixed set, which is why this walks the object itself instead of
// using read_record. An empty object gives an empty map.
Result<PlatformMap> deserialize_platform_files_map(Reader& r) {
  if (auto ok = r.begin_object("a map"); !ok) return ov::unexpected(ok.error());
  PlatformMap out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return ov::unexpected(key.error());
    if (!*key) return out;
    auto files = read_platform_files(r);
    if (!files) return ov::unexpected(files.error());
    // The last entry wins when a platform name is repeated: with "a" given twice, the second pair
    // of files replaces the first without an error.
    out.insert_or_assign(std::move(**key), std::move(*files));
  }
}

// "packs" and "music" have to be present but may be empty arrays. "blob_index" may be left out or
// null.
Result<AssetSet> read_asset_set(Reader& r) {
  static constexpr std::array<Field, 4> fields{{
      {"version", Presence::Required},
      {"packs", Presence::Required},
      {"music", Presence::Required},
      {"blob_index", Presence::Optional},
  }};
  AssetSet a;
  auto ok =
      read_record(r, "struct AssetSet", "struct AssetSet with 4 elements", fields, [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0:
            return store(r.read_u64(), a.version);
          case 1:
            return store(deserialize_pack_refs(r), a.packs);
          case 2:
            return store(deserialize_music_refs(r), a.music);
          default:
            return store(read_optional_file_ref(r), a.blob_index);
        }
      });
  if (!ok) return ov::unexpected(ok.error());
  return a;
}

// The member pointer tells the shared reader where the own key's text goes; music entries differ
// only in using "path".
Result<std::vector<PackRef>> deserialize_pack_refs(Reader& r) {
  return read_flattened_refs<PackRef>(r, "struct PackRef", "name", &PackRef::name);
}

Result<std::vector<MusicRef>> deserialize_music_refs(Reader& r) {
  return read_flattened_refs<MusicRef>(r, "struct MusicRef", "path", &MusicRef::path);
}

// Second step for pack and music entries. Nothing is read from `at`, which serves only to make
// errors; the values come from `rest`, which stays unchanged, so strings are copied.
Result<FileRef> file_ref_from_flattened(const json::Object& rest, Reader& at) {
  static constexpr std::array<std::string_view, 3> keys{"url", "sha256", "size"};
  FileRef f;
  std::array<bool, 3> seen{};
  for (const auto& [key, value] : rest) {
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    // The search ran past the last key, so this one is not part of a file reference and is
    // skipped.
    if (i == keys.size()) continue;
    // `rest` may hold the same key twice, and this is where that is caught.
    if (seen[i]) return ov::unexpected(duplicate_field(at, keys[i]));
    seen[i] = true;
    Result<void> ok;
    switch (i) {
      case 0:
        ok = store(flattened_string(value, at), f.url);
        break;
      case 1:
        ok = store(flattened_string(value, at), f.sha256);
        break;
      default:
        ok = store(flattened_u64(value, at), f.size);
        break;
    }
    if (!ok) return ov::unexpected(ok.error());
  }
  // Can only be judged after the loop, as the keys may come in any order. The first gap in the
  // order of `keys` is reported: if "url" and "size" are both missing, the error names "url".
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return ov::unexpected(missing_field(at, keys[i]));
  return f;
}

// The two pins may be absent or null and then stay unset; host, port and panel address are
// required.
Result<Endpoints> read_endpoints(Reader& r) {
  static constexpr std::array<Field, 5> fields{{
      {"host", Presence::Required},
      {"port", Presence::Required},
      {"panel_url", Presence::Required},
      {"login_pin", Presence::Optional},
      {"panel_pin", Presence::Optional},
  }};
  Endpoints e;
  auto ok = read_record(r, "struct Endpoints", "struct Endpoints with 5 elements", fields,
                        [&](std::size_t i) -> Result<void> {
                          switch (i) {
                            case 0:
                              return store(r.read_string(), e.host);
                            case 1:
                              return store(read_port_number(r), e.port);
                            case 2:
                              return store(r.read_string(), e.panel_url);
                            case 3:
                              return store(read_optional_string(r), e.login_pin);
                            default:
                              return store(read_optional_string(r), e.panel_pin);
                          }
                        });
  if (!ok) return ov::unexpected(ok.error());
  return e;
}

// The 16-bit read sets the range: 70000 does not fit and is an error, not a number cut down to
// size.
Result<std::uint16_t> read_port_number(Reader& r) { return r.read_u16(); }

// The null check has to come before read_record, which expects a record. {"maintenance":true}
// gives a set override with an empty message, whereas null gives no override at all.
Result<std::optional<StatusOverride>> read_status_override(Reader& r) {
  auto null = is_null(r);
  if (!null) return ov::unexpected(null.error());
  if (*null) return std::optional<StatusOverride>{};
  static constexpr std::array<Field, 2> fields{{
      {"maintenance", Presence::Required},
      {"message", Presence::Defaulted},
  }};
  StatusOverride s;
  auto ok = read_record(r, "struct StatusOverride", "struct StatusOverride with 2 elements", fields,
                        [&](std::size_t i) -> Result<void> {
                          if (i == 0) return store(r.read_bool(), s.maintenance);
                          return store(r.read_string(), s.message);
                        });
  if (!ok) return ov::unexpected(ok.error());
  return std::optional<StatusOverride>{std::move(s)};
}

// The three texts are stored as they stand; no key or signature is decoded or checked at this
// point.
Result<Rotation> read_rotation(Reader& r) {
  static constexpr std::array<Field, 3> fields{{
      {"new_key", Presence::Required},
      {"signer", Presence::Required},
      {"signature", Presence::Required},
  }};
  Rotation rot;
  auto ok =
      read_record(r, "struct Rotation", "struct Rotation with 3 elements", fields, [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0:
            return store(r.read_string(), rot.new_key);
          case 1:
            return store(r.read_string(), rot.signer);
          default:
            return store(r.read_string(), rot.signature);
        }
      });
  if (!ok) return ov::unexpected(ok.error());
  return rot;
}

// A record without "rotations" gives an empty list, the same result as an empty array.
Result<KeyInfo> read_key_info(Reader& r) {
  static constexpr std::array<Field, 1> fields{{{"rotations", Presence::Defaulted}}};
  KeyInfo k;
  auto ok = read_record(r, "struct KeyInfo", "struct KeyInfo", fields,
                        [&](std::size_t) { return store(read_rotation_list(r), k.rotations); });
  if (!ok) return ov::unexpected(ok.error());
  return k;
}

Result<RawManifest> parse_raw_manifest(std::string_view document) {
  return whole_document<RawManifest>(document, &read_raw_manifest);
}

// Gives the schema number without filling a manifest, yet the document still has to pass the end
// check in whole_document.
Result<std::uint64_t> parse_manifest_head(std::string_view document) {
  return whole_document<std::uint64_t>(document, &read_head);
}

// Fills only the key info, so the fields a full manifest requires may be missing or of another
// type than read_raw_manifest accepts.
Result<KeyInfo> parse_manifest_keys(std::string_view document) {
  return whole_document<KeyInfo>(document, &read_unverified);
}

// Writes the members in the order of the reader's field table, so equal manifests give equal text
// for the same `pretty`. Unset optionals are left out, while empty lists and an empty key record
// are still written. A new field has to be added here and in read_raw_manifest, or it is lost on
// the way through.
std::string write_raw_manifest(const RawManifest& m, bool pretty) {
  json::Writer w(pretty);
  w.begin_object();
  w.key("schema");
  w.u64(m.schema);
  w.key("sequence");
  w.u64(m.sequence);
  w.key("build");
  w.u64(m.build);
  w.key("display_version");
  w.string(m.display_version);
  w.key("min_build");
  w.u64(m.min_build);
  w.key("platforms");
  w.begin_object();
  // The platforms come out in the map's own order, which need not be that of the document they
  // were read from.
  for (const auto& [name, files] : m.platforms) {
    w.key(name);
    w.begin_object();
    w.key("client");
    write_file_ref_object(w, files.client);
    w.key("launcher");
    write_file_ref_object(w, files.launcher);
    w.end_object();
  }
  w.end_object();
  w.key("assets");
  w.begin_object();
  w.key("version");
  w.u64(m.assets.version);
  w.key("packs");
  w.begin_array();
  for (const auto& p : m.assets.packs) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    // Written flat beside "name". A nested object here would fail on reading, with "url" reported
    // as missing.
    write_file_ref(w, p.file);
    w.end_object();
  }
  w.end_array();
  w.key("music");
  w.begin_array();
  for (const auto& mu : m.assets.music) {
    w.begin_object();
    w.key("path");
    w.string(mu.path);
    write_file_ref(w, mu.file);
    w.end_object();
  }
  w.end_array();
  if (m.assets.blob_index) {
    w.key("blob_index");
    write_file_ref_object(w, *m.assets.blob_index);
  }
  w.end_object();
  // A set override gets both fields, even when its message is empty.
  if (m.status) {
    w.key("status");
    w.begin_object();
    w.key("maintenance");
    w.boolean(m.status->maintenance);
    w.key("message");
    w.string(m.status->message);
    w.end_object();
  }
  w.key("endpoints");
  w.begin_object();
  w.key("host");
  w.string(m.endpoints.host);
  w.key("port");
  w.u64(m.endpoints.port);
  w.key("panel_url");
  w.string(m.endpoints.panel_url);
  write_optional_string(w, "login_pin", m.endpoints.login_pin);
  write_optional_string(w, "panel_pin", m.endpoints.panel_pin);
  w.end_object();
  if (m.art) {
    w.key("art");
    write_file_ref_object(w, *m.art);
  }
  // Written as [] when there are no mirrors, which reads back as the same empty list.
  w.key("mirrors");
  w.begin_array();
  for (const auto& mirror : m.mirrors) w.string(mirror);
  w.end_array();
  write_optional_string(w, "moved_to", m.moved_to);
  write_optional_string(w, "host_pin", m.host_pin);
  write_optional_string(w, "discord_url", m.discord_url);
  w.key("keys");
  w.begin_object();
  w.key("rotations");
  w.begin_array();
  for (const auto& rot : m.keys.rotations) {
    w.begin_object();
    w.key("new_key");
    w.string(rot.new_key);
    w.key("signer");
    w.string(rot.signer);
    w.key("signature");
    w.string(rot.signature);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  // Takes the finished text, so it must stay after the last end_object.
  return w.take();
}

}  // namespace ov
