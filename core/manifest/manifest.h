// The records of the release manifest and their JSON readers.
//
// Every reader takes a json::Reader positioned at a value and either reads
// the whole value or fails with the reader's positioned message. Records are
// accepted as objects (keys in any order, unknown keys skipped, a repeated
// known key refused) or, where noted, as an array of their values in
// declaration order.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"

namespace ov {

// One downloadable file. url is either an "https://" URL or a path relative
// to each download host; sha256 is 64 lowercase hex characters.
struct FileRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const FileRef&) const = default;
};

// One platform's files, in this declaration order.
struct PlatformFiles {
  FileRef client;
  FileRef launcher;
  bool operator==(const PlatformFiles&) const = default;
};

// Platform name to files, in ascending byte order of the names.
using PlatformMap = std::map<std::string, PlatformFiles>;

// The name of this program's own entry in the platform map.
inline constexpr std::string_view kOwnPlatform = "linux-x86_64";

// One content pack: its file name and where to get it. In JSON the file
// keys stand in the same object as "name".
struct PackRef {
  std::string name;
  FileRef file;
  bool operator==(const PackRef&) const = default;
};

// One music file: its path below the music folder and where to get it.
struct MusicRef {
  std::string path;
  FileRef file;
  bool operator==(const MusicRef&) const = default;
};

// The release's content. version 0 means the release has no asset version.
struct AssetSet {
  std::uint64_t version = 0;
  std::vector<PackRef> packs;
  std::vector<MusicRef> music;
  std::optional<FileRef> blob_index;
  bool operator==(const AssetSet&) const = default;
};

// Where the game server and its web panel are. The pins are base64 texts as
// the manifest gives them (checked by validate_endpoints, not decoded here).
struct Endpoints {
  std::string host;
  std::uint16_t port = 0;
  std::string panel_url;
  std::optional<std::string> login_pin;
  std::optional<std::string> panel_pin;
  bool operator==(const Endpoints&) const = default;
};

// A notice the release puts over the server status.
struct StatusOverride {
  bool maintenance = false;
  std::string message;
  bool operator==(const StatusOverride&) const = default;
};

// One key rotation, all three as base64 texts: new_key (32 bytes), signer
// (32 bytes, must already be trusted) and signature (64 bytes) over the
// rotation message.
struct Rotation {
  std::string new_key;
  std::string signer;
  std::string signature;
  bool operator==(const Rotation&) const = default;
};

struct KeyInfo {
  std::vector<Rotation> rotations;
  bool operator==(const KeyInfo&) const = default;
};

// The release manifest, fields in declaration order (the order of its
// array form).
struct RawManifest {
  std::uint32_t schema = 0;
  std::uint64_t sequence = 0;
  std::uint32_t build = 0;
  std::string display_version;
  std::uint32_t min_build = 0;
  PlatformMap platforms;
  AssetSet assets;
  std::optional<StatusOverride> status;
  Endpoints endpoints;
  std::optional<FileRef> art;
  std::vector<std::string> mirrors;
  std::optional<std::string> moved_to;
  std::optional<std::string> host_pin;
  std::optional<std::string> discord_url;
  KeyInfo keys;
  bool operator==(const RawManifest&) const = default;
};

// The nested records' readers.
json::Result<FileRef> deserialize_file_ref(json::Reader& r);
// null gives nothing; anything else is read as a FileRef.
json::Result<std::optional<FileRef>> read_optional_file_ref(json::Reader& r);
json::Result<PlatformFiles> read_platform_files(json::Reader& r);
// The platforms object; a repeated name keeps the later value.
json::Result<PlatformMap> deserialize_platform_files_map(json::Reader& r);
json::Result<AssetSet> read_asset_set(json::Reader& r);
// Arrays of objects only: an element that is not an object is refused.
json::Result<std::vector<PackRef>> deserialize_pack_refs(json::Reader& r);
json::Result<std::vector<MusicRef>> deserialize_music_refs(json::Reader& r);
// The FileRef of a PackRef or MusicRef from the keys its object left over,
// in document order. `at` makes the reader's positioned error.
json::Result<FileRef> file_ref_from_flattened(const json::Object& rest, json::Reader& at);
json::Result<Endpoints> read_endpoints(json::Reader& r);
json::Result<std::uint16_t> read_port_number(json::Reader& r);
// null gives nothing.
json::Result<std::optional<StatusOverride>> read_status_override(json::Reader& r);

// The top-level records. Each reads one whole document (only white space
// may follow) with the nesting limit of manifests (128).
inline constexpr unsigned kManifestMaxDepth = 128;
json::Result<RawManifest> parse_raw_manifest(std::string_view document);
// Only "schema", as an unsigned 64-bit number.
json::Result<std::uint64_t> parse_manifest_head(std::string_view document);
// Only "keys" (absent: no rotations).
json::Result<KeyInfo> parse_manifest_keys(std::string_view document);

// The readers of the key records, for a reader positioned at their value.
json::Result<Rotation> read_rotation(json::Reader& r);
json::Result<KeyInfo> read_key_info(json::Reader& r);

// Writes the manifest as JSON in its object form, every optional value that
// is absent left out. Reading the text back gives an equal record.
std::string write_raw_manifest(const RawManifest& m, bool pretty = false);

}  // namespace ov
