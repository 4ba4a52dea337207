// The manifest's record readers: object and array forms, defaults, and the
// exact messages (with positions) of every refusal.
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/manifest_error.h"
#include "release_signing.h"

namespace ov {
namespace {

// Runs one reader over a whole document: the message of the first failure,
// or "" and the value.
template <typename T>
std::string read_all(std::string_view text, json::Result<T> (*reader)(json::Reader&), T* out = nullptr) {
  json::Reader r(text, json::Options{kManifestMaxDepth});
  auto v = reader(r);
  if (!v) return v.error().message;
  // A reader stops after its own value, so anything left in the text other than white space shows
  // up only here. Without this step a document with a second value behind the first would pass as
  // read.
  if (auto f = r.finish(); !f) return f.error().message;
  // The value is handed over only after both checks pass, so on any failure *out keeps what the
  // caller put there.
  if (out) *out = std::move(*v);
  return "";
}

// The message is compared whole, position included. A change to a reader that moves the point of
// failure by one character therefore breaks a case even when the wording stays the same.
struct Case {
  const char* json;
  const char* message;  // "" when the read succeeds
};

const FileRef kFile{"a/b.bin", "cd", 5};

TEST(FileRefReader, ObjectArrayAndRefusals) {
  // The columns follow fixed rules. A missing field is reported at the closing brace (column 24 of
  // the fourth document), a repeated key at the colon after it (column 17), and a scalar of the
  // wrong kind at its last character. With several fields missing, the first in declaration order
  // is named, so {"sha256":"b"} complains of url and not of size. Keys match by exact case, which
  // makes "URL" an unknown key whose number is skipped.
  const Case cases[] = {
      {R"({"url":"a/b.bin","sha256":"cd","size":5})", ""},
      {R"(["a/b.bin","cd",5])", ""},
      {R"({"size":5,"extra":[1,{"x":null}],"sha256":"cd","url":"a/b.bin","URL":7})", ""},
      {R"({"url":"a","sha256":"b"})", "missing field `size` at line 1 column 24"},
      {R"({"sha256":"b"})", "missing field `url` at line 1 column 14"},
      {R"({"url":"a","url":"b","sha256":"c","size":1})", "duplicate field `url` at line 1 column 17"},
      {R"(["a","b"])", "invalid length 2, expected struct FileRef with 3 elements at line 1 column 9"},
      {R"(["a","b",5,6])", "trailing characters at line 1 column 11"},
      {R"("a")", "invalid type: string \"a\", expected struct FileRef at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct FileRef at line 1 column 4"},
      {R"({"url":"a","sha256":"b","size":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 34"},
      {R"({"url":"a","sha256":"b","size":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 34"},
      {R"({"url":"a","sha256":"b","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"url":"a","sha256":"b","size":18446744073709551616})",
       "invalid type: number `18446744073709551616`, expected u64 at line 1 column 51"},
      {R"({"url":null,"sha256":"b","size":1})", "invalid type: null, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    FileRef f;
    EXPECT_EQ(read_all<FileRef>(c.json, &deserialize_file_ref, &f), c.message) << c.json;
    // The accepted documents all spell the same record, so one constant serves for each of them.
    // After a refusal f is still a default FileRef and there is nothing to compare.
    if (std::string(c.message).empty()) {
      EXPECT_EQ(f, kFile) << c.json;
    }
  }
  // This is 2^64 - 1, the largest size that fits; the table above refuses the number one higher.
  FileRef big;
  ASSERT_EQ(read_all<FileRef>(R"({"url":"u","sha256":"s","size":18446744073709551615})", &deserialize_file_ref, &big),
            "");
  // The exact comparison shows that the digits never pass through a double, which would round this
  // number up to 2^64.
  EXPECT_EQ(big.size, UINT64_MAX);
}

TEST(PlatformReaders, FilesAndMap) {
  // Object and array forms may be mixed at each level: the accepted document is an array whose
  // first file is an array and whose second is an object. An empty object names client, the first
  // field declared.
  const Case files[] = {
      {R"({})", "missing field `client` at line 1 column 2"},
      {R"({"client":["u","s",1]})", "missing field `launcher` at line 1 column 22"},
      {R"([["u","s",1]])", "invalid length 1, expected struct PlatformFiles with 2 elements at line 1 column 13"},
      {R"([["u","s",1],{"url":"v","sha256":"t","size":2}])", ""},
      {R"(7)", "invalid type: integer `7`, expected struct PlatformFiles at line 1 column 1"},
  };
  for (const auto& c : files) {
    PlatformFiles p;
    EXPECT_EQ(read_all<PlatformFiles>(c.json, &read_platform_files, &p), c.message) << c.json;
  }
  PlatformFiles p;
  // The keys stand in reverse order and the two files differ in every value, so a reader that
  // filled the fields by position would swap them and fail the next two checks.
  ASSERT_EQ(read_all<PlatformFiles>(R"({"launcher":["v","t",2],"client":["u","s",1]})", &read_platform_files, &p), "");
  EXPECT_EQ(p.client, (FileRef{"u", "s", 1}));
  EXPECT_EQ(p.launcher, (FileRef{"v", "t", 2}));

  // Names sort by their bytes (a prefix first, upper case before lower, UTF-8
  // after ASCII); a repeated name keeps the later value without complaint.
  PlatformMap map;
  ASSERT_EQ(read_all<PlatformMap>(R"({"b":[["u","s",1],["u","s",1]],"\u00e9":[["e","s",1],["u","s",1]],)"
                                  R"("ab":[["u","s",1],["u","s",1]],"a":[["x","s",1],["u","s",1]],)"
                                  R"("B":[["u","s",1],["u","s",1]],"a":[["y","s",1],["u","s",1]]})",
                                  &deserialize_platform_files_map, &map),
            "");
  std::vector<std::string> names;
  for (const auto& [name, _] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\u00e9"}));
  // The first "a" has the client url x and the second y. Finding y means the later entry was
  // assigned over the earlier one; a plain emplace into the map would have left x.
  EXPECT_EQ(map.at("a").client.url, "y");

  // Unlike the records, the map has no array form. A container of the wrong kind is reported at
  // its opening bracket, not at its end.
  EXPECT_EQ(read_all<PlatformMap>("[]", &deserialize_platform_files_map),
            "invalid type: sequence, expected a map at line 1 column 1");
  // Column 27 is the brace that closes the inner object, so the error belongs to the platform's
  // files and not to the map around them.
  EXPECT_EQ(read_all<PlatformMap>(R"({"x":{"client":["u","s",1]}})", &deserialize_platform_files_map),
            "missing field `launcher` at line 1 column 27");
}

TEST(AssetSetReader, FormsAndNestedRefs) {
  // A pack's own key and its file keys fail at different places. "name" is checked while the
  // object is being read, so its repeat is reported at the colon, column 41. The file keys are
  // collected and turned into a FileRef once the object ends, so a repeated url, a wrong type or a
  // missing field is reported at or after the last value: the repeated url at the closing brace,
  // column 81. blob_index may be absent from an object, but the array form needs an explicit null.
  const Case cases[] = {
      {R"({"version":0,"packs":[],"music":[]})", ""},
      {R"({"version":0,"packs":[],"music":[],"blob_index":null})", ""},
      {R"([0,[],[],null])", ""},
      {R"([0,[],[]])", "invalid length 3, expected struct AssetSet with 4 elements at line 1 column 9"},
      {R"({"packs":[],"music":[]})", "missing field `version` at line 1 column 23"},
      {R"({"version":0,"packs":{},"music":[]})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"version":0,"packs":[["a.pack","u","s",1]],"music":[]})",
       "invalid type: sequence, expected struct PackRef at line 1 column 23"},
      {R"({"version":0,"packs":["a.pack"],"music":[]})",
       "invalid type: string \"a.pack\", expected struct PackRef at line 1 column 30"},
      {R"({"version":0,"packs":[{"name":"a.pack","url":"u","url":"v","sha256":"s","size":1}],"music":[]})",
       "duplicate field `url` at line 1 column 81"},
      {R"({"version":0,"packs":[{"name":"a","name":"b","url":"u","sha256":"s","size":1}],"music":[]})",
       "duplicate field `name` at line 1 column 41"},
      {R"({"version":0,"packs":[{"url":"u","sha256":"s","size":1}],"music":[]})",
       "missing field `name` at line 1 column 55"},
      {R"({"version":0,"packs":[{"name":"a","sha256":"s"}],"music":[]})", "missing field `url` at line 1 column 47"},
      {R"({"version":0,"packs":[{"name":"a","url":"u","size":1}],"music":[]})",
       "missing field `sha256` at line 1 column 53"},
      {R"({"version":0,"packs":[{"name":"a","url":5,"sha256":"s","size":1}],"music":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 64"},
      {R"({"version":0,"packs":[{"name":"a","url":"u","sha256":"s","size":-3}],"music":[]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 67"},
      {R"({"version":0,"packs":[{"name":"a","url":"u","sha256":"s","size":2.5}],"music":[]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 68"},
      {R"({"version":0,"packs":[],"music":[{"url":"u","sha256":"s","size":1}]})",
       "missing field `path` at line 1 column 66"},
      {R"({"version":0,"packs":[],"music":[{"path":"a.ogg","url":"u","sha256":"s","size":1,"loop":true}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all<AssetSet>(c.json, &read_asset_set), c.message) << c.json;

  AssetSet a;
  // Every object here has its keys out of declaration order, and the music entry puts "path"
  // between its file keys, so the leftover keys must be gathered from both sides of it.
  ASSERT_EQ(
      read_all<AssetSet>(R"({"version":7,"blob_index":["i","s",3],"music":[{"size":4,"path":"m/a.ogg","sha256":"t",)"
                         R"("url":"v"}],"packs":[{"name":"a.pack","url":"u","sha256":"s","size":1},)"
                         R"({"name":"b.pack","url":"w","sha256":"x","size":2}]})",
                         &read_asset_set, &a),
      "");
  EXPECT_EQ(a.version, 7u);
  // Packs keep the order of the JSON array; the vector comparison fails if they are sorted or
  // swapped.
  EXPECT_EQ(a.packs, (std::vector<PackRef>{{"a.pack", {"u", "s", 1}}, {"b.pack", {"w", "x", 2}}}));
  EXPECT_EQ(a.music, (std::vector<MusicRef>{{"m/a.ogg", {"v", "t", 4}}}));
  // An empty optional never equals a FileRef, so this also checks that blob_index was present.
  EXPECT_EQ(a.blob_index, (FileRef{"i", "s", 3}));
}

TEST(EndpointsReader, PortsPinsAndForms) {
  // The port must be a JSON integer from 0 to 65535. Both ends are read, 70000 and -1 are invalid
  // values, while 443.0 and "443" are invalid types even though they spell a port. A pin may be
  // null or absent in an object, but the array form must hold all five elements.
  const Case cases[] = {
      {R"({"host":"h","port":443,"panel_url":"p"})", ""},
      {R"({"host":"h","port":0,"panel_url":"p","login_pin":null,"panel_pin":null})", ""},
      {R"({"host":"h","port":65535,"panel_url":"p"})", ""},
      {R"(["h",443,"p",null,null])", ""},
      {R"(["h",443,"p"])", "invalid length 3, expected struct Endpoints with 5 elements at line 1 column 13"},
      {R"({"host":"h","port":70000,"panel_url":"p"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":-1,"panel_url":"p"})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"host":"h","port":443.0,"panel_url":"p"})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":"443","panel_url":"p"})",
       "invalid type: string \"443\", expected u16 at line 1 column 24"},
      {R"({"host":"h","panel_url":"p"})", "missing field `port` at line 1 column 28"},
      {R"({"host":"h","port":1,"panel_url":"p","login_pin":5})",
       "invalid type: integer `5`, expected a string at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all<Endpoints>(c.json, &read_endpoints), c.message) << c.json;

  Endpoints e;
  ASSERT_EQ(read_all<Endpoints>(R"({"host":"h","port":8,"panel_url":"p","panel_pin":"x"})", &read_endpoints, &e), "");
  // Only panel_pin is given, so the comparison also catches a reader that stores it in login_pin.
  EXPECT_EQ(e, (Endpoints{"h", 8, "p", std::nullopt, "x"}));
}

TEST(StatusOverrideReader, DefaultsAndForms) {
  using Status = std::optional<StatusOverride>;
  // The accepted forms give different values here, so each row carries its own expected one.
  struct StatusCase {
    const char* json;
    const char* message;
    Status want;
  };
  // message has a default, so it may be left out of the object and off the end of the array:
  // [true] reads as {true, ""}. The default covers absence only, and an explicit null is refused.
  // maintenance has none, which is why [] fails at length 0.
  const StatusCase cases[] = {
      {"null", "", std::nullopt},
      {R"({"maintenance":true})", "", StatusOverride{true, ""}},
      {R"({"maintenance":false,"message":"back at 5\n"})", "", StatusOverride{false, "back at 5\n"}},
      {"[true]", "", StatusOverride{true, ""}},
      {R"([true,"m"])", "", StatusOverride{true, "m"}},
      {"[]", "invalid length 0, expected struct StatusOverride with 2 elements at line 1 column 2", {}},
      {R"({"message":"x"})", "missing field `maintenance` at line 1 column 15", {}},
      {R"({"maintenance":true,"message":null})", "invalid type: null, expected a string at line 1 column 34", {}},
      {R"({"maintenance":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20", {}},
  };
  for (const auto& c : cases) {
    Status got;
    EXPECT_EQ(read_all<Status>(c.json, &read_status_override, &got), c.message) << c.json;
    if (std::string(c.message).empty()) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(OptionalFileRefReader, NullIsAbsent) {
  // The optional starts filled so that null has to clear it. An empty optional is a successful
  // result, and read_all moves it out like any other value.
  std::optional<FileRef> f = kFile;
  ASSERT_EQ(read_all<std::optional<FileRef>>("null", &read_optional_file_ref, &f), "");
  EXPECT_FALSE(f);
  ASSERT_EQ(read_all<std::optional<FileRef>>(R"(["a/b.bin","cd",5])", &read_optional_file_ref, &f), "");
  EXPECT_EQ(f, kFile);
}

TEST(RotationReaders, RecordAndList) {
  // An absent list means no rotations in both forms, {} and [], but a null list is an error. Each
  // rotation needs all three texts and, unlike a pack, may be an array. The one-letter texts are
  // accepted because reading a rotation does not check base64 or key lengths.
  const Case cases[] = {
      {R"({"rotations":[{"new_key":"n","signer":"s","signature":"g"}]})", ""},
      {R"({"rotations":[["n","s","g"]]})", ""},
      {R"({})", ""},
      {R"([])", ""},
      {R"({"rotations":[{"new_key":"n","signature":"g"}]})", "missing field `signer` at line 1 column 45"},
      {R"({"rotations":[["n","s"]]})",
       "invalid length 2, expected struct Rotation with 3 elements at line 1 column 23"},
      {R"({"rotations":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"("x")", "invalid type: string \"x\", expected struct KeyInfo at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all<KeyInfo>(c.json, &read_key_info), c.message) << c.json;
}

// A complete manifest in its array form, with the given number of elements.
std::string manifest_array(std::size_t n) {
  // The values stand in the declaration order of RawManifest, from schema at index 0 to keys at
  // index 14. A field added to the record needs its value at the same place here, and n must not
  // exceed the 15 entries.
  const char* values[] = {"1",
                          "5",
                          "2",
                          R"("v")",
                          "1",
                          "{}",
                          R"({"version":0,"packs":[],"music":[]})",
                          "null",
                          R"({"host":"h","port":1,"panel_url":"p"})",
                          "null",
                          "[]",
                          "null",
                          "null",
                          "null",
                          "{}"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + values[i];
  return out + "]";
}

TEST(ManifestDocument, RoundTripOfEveryField) {
  RawManifest m = test::sample_manifest();
  // at() throws if the sample has no such entry, so a changed sample fails here at once. Adding a
  // key to a std::map does not move its other entries, so copying from the same map is sound.
  m.platforms["linux-aarch64"] = m.platforms.at("linux-x86_64");
  m.assets = AssetSet{3,
                      {{"base.pack", {"packs/base.pack", test::fake_sha256(3), 9}}},
                      {{"ambient/rain.ogg", {"https://cdn.example.net/rain.ogg", test::fake_sha256(4), 8}}},
                      FileRef{"index/blob.idx", test::fake_sha256(5), 7}};
  // The line break and the quotes force the writer to escape them and the reader to undo it.
  m.status = StatusOverride{true, "line one\nline \"two\""};
  m.endpoints.login_pin = "l";
  m.endpoints.panel_pin = "p";
  m.art = FileRef{"art/x.png", test::fake_sha256(6), 6};
  m.mirrors = {"https://m1.example.net/", "https://m2.example.net/r/"};
  m.moved_to = "https://new.example.net/";
  m.host_pin = "pin";
  m.discord_url = "https://discord.example.net/x";
  m.keys.rotations = {{"n", "s", "g"}};
  // White space in the pretty form must not change the record, so both layouts have to read back
  // equal.
  for (bool pretty : {false, true}) {
    auto back = parse_raw_manifest(write_raw_manifest(m, pretty));
    ASSERT_TRUE(back) << back.error().message;
    // The defaulted comparison covers every field, but a field left at its default would match
    // even if the writer dropped it. A new field should be given a distinct value above.
    EXPECT_EQ(*back, m);
  }
  auto bare = parse_raw_manifest(write_raw_manifest(test::sample_manifest()));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, test::sample_manifest());
}

TEST(ManifestDocument, ArrayFormCountsTheElementsFound) {
  // mirrors (10) and keys (14) may be left off the end; a defaulted field
  // before a missing one does not count as found.
  auto full = parse_raw_manifest(manifest_array(15));
  ASSERT_TRUE(full) << full.error().message;
  // 5 is the second element, which shows that the array is assigned by position.
  EXPECT_EQ(full->sequence, 5u);
  EXPECT_TRUE(parse_raw_manifest(manifest_array(14)));
  // With 10 elements, mirrors at index 10 takes its default and moved_to at index 11 is the first
  // field that fails. The message still says 10, the number present, and not 11.
  EXPECT_EQ(parse_raw_manifest(manifest_array(10)).error().message,
            "invalid length 10, expected struct RawManifest with 15 elements at line 1 column 100");
  // Now mirrors is present and moved_to is again the one missing, so the count is 11. An optional
  // field without a default needs its null in the array form.
  EXPECT_EQ(parse_raw_manifest(manifest_array(11)).error().message,
            "invalid length 11, expected struct RawManifest with 15 elements at line 1 column 103");
  // The extra 1 shifts each value one place, so display_version receives the integer 2. The wrong
  // type is met at the fourth element, before the reader can notice that there are 16.
  EXPECT_EQ(parse_raw_manifest(manifest_array(15).insert(1, "1,")).error().message.substr(0, 19),
            "invalid type: integ");
}

TEST(ManifestDocument, DocumentLevelRefusals) {
  const std::string sample = write_raw_manifest(test::sample_manifest());
  std::string twice = sample;
  // Position 1 is just behind the opening brace, so the added key comes first and the sample's own
  // "sequence" is the one reported as the repeat.
  twice.insert(1, R"("sequence":9,)");
  std::string unknown = sample;
  unknown.insert(1, R"("future":{"a":[1,2,{"b":null}]},)");
  struct DocCase {
    std::string json;
    std::string message;
  };
  // Columns depend on the length of the sample, so only the start of each message is given. The
  // byte order mark is refused, not skipped, and 4294967296 is 2^32, one more than schema can
  // hold. That value is refused as soon as it is read, before any missing field is looked for.
  const DocCase cases[] = {
      {unknown, ""},
      {twice, "duplicate field `sequence`"},
      {sample + " x", "trailing characters"},
      {sample.substr(0, sample.size() - 1), "EOF while parsing"},
      {"\xEF\xBB\xBF" + sample, "expected value"},
      {"[]", "invalid length 0, expected struct RawManifest with 15 elements"},
      {"5", "invalid type: integer `5`, expected struct RawManifest"},
      {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto m = parse_raw_manifest(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_TRUE(m.error().message.starts_with(c.message)) << m.error().message;
      EXPECT_NE(m.error().message.find(" at line "), std::string::npos) << m.error().message;
    }
  }
}

TEST(ManifestDocument, NestingLimit) {
  // 128 levels of nesting in all (the manifest object itself is the first).
  auto nested = [](int levels) {
    std::string doc = write_raw_manifest(test::sample_manifest());
    // The manifest object is level one, so 128 levels take 127 arrays, one inside the other.
    const int arrays = levels - 1;
    doc.insert(1, R"("deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + ",");
    return doc;
  };
  EXPECT_TRUE(parse_raw_manifest(nested(128)));
  // One level more fails although "deep" is an unknown key: skipped values count toward the limit
  // too.
  auto deep = parse_raw_manifest(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded at line 1 column ")) << deep.error().message;
}

TEST(ManifestViews, HeadAndUnverifiedReadOnlyTheirKey) {
  // Neither view looks at the other keys beyond their being well-formed.
  EXPECT_EQ(parse_manifest_head(R"({"schema":4294967297,"sequence":"x","schema2":[]})").value(), 4294967297u);
  EXPECT_EQ(parse_manifest_head(R"({"sequence":1})").error().message, "missing field `schema` at line 1 column 14");
  EXPECT_EQ(parse_manifest_head(R"({"schema":1,"schema":1})").error().message,
            "duplicate field `schema` at line 1 column 21");
  EXPECT_EQ(parse_manifest_head(R"({"schema":-1})").error().message,
            "invalid value: integer `-1`, expected u64 at line 1 column 12");
  EXPECT_EQ(parse_manifest_head("[1]").value(), 1u);
  EXPECT_EQ(parse_manifest_head("[]").error().message,
            "invalid length 0, expected struct Head with 1 element at line 1 column 2");
  // A skipped value must still be well-formed JSON: the array under "x" is never closed, and the
  // document fails although "schema" was already read.
  EXPECT_EQ(parse_manifest_head(R"({"schema":1,"x":[})").error().message.substr(0, 10), "expected v");

  auto keys = parse_manifest_keys(R"({"schema":"?","keys":{"rotations":[["n","s","g"]]}})");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->rotations, (std::vector<Rotation>{{"n", "s", "g"}}));
  EXPECT_TRUE(parse_manifest_keys(R"({"schema":1})").value().rotations.empty());
  // Only an absent "keys" stands for no rotations; null is refused as a value of the wrong type.
  EXPECT_EQ(parse_manifest_keys(R"({"keys":null})").error().message,
            "invalid type: null, expected struct KeyInfo at line 1 column 12");
}

TEST(ManifestErrorText, EachVariant) {
  EXPECT_EQ(ManifestError::bad_signature().text(), "manifest signature is not valid");
  EXPECT_EQ(ManifestError::older_than_accepted().text(), "manifest is older than the one last accepted");
  EXPECT_EQ(ManifestError::unsupported_schema().text(), "manifest schema is not supported");
  EXPECT_EQ(ManifestError::malformed("invalid platform name").text(), "manifest is malformed: invalid platform name");
  // An empty detail still leaves the colon and the space after it.
  EXPECT_EQ(ManifestError::malformed("").text(), "manifest is malformed: ");
  EXPECT_EQ(ManifestError::malformed("x"), ManifestError::malformed("x"));
  // Equality takes in the detail text and not just the kind of error.
  EXPECT_NE(ManifestError::malformed("x"), ManifestError::malformed("y"));
}

}  // namespace
}  // namespace ov
