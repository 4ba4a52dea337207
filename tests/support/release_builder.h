// Builds small releases for tests: release packs, their base index
// "index.bin", the blob index (JSON and compressed) and client archives,
// from a list of files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/blob_index.h"
#include "formats/pack_file.h"
#include "formats/pack_index.h"
#include "manifest/manifest.h"
#include "temp_dir.h"

namespace ov::test {

struct ContentFile {
  std::string path;
  std::string content;
  BlobCodec codec = BlobCodec::Stored;
};

struct BuiltPack {
  std::string bytes;  // the whole pack file, header included
  PackRecord record;  // name, size and digest
};

struct Release {
  std::vector<BuiltPack> packs;
  PackIndex index;        // the tables of "index.bin"
  std::string index_bin;  // its bytes
  std::vector<PackRef> pack_refs;
  std::string blob_index_json;
  std::string blob_index;  // the compressed file
  FileRef blob_index_ref;
  std::map<std::string, std::string> stored;  // path -> stored bytes
  std::map<std::string, IndexEntry> entries;  // path -> where it lies
  std::string url_prefix;
};

struct ReleaseOptions {
  std::string pack_stem = "base";       // packs are "<stem>-<k>.pack"
  std::uint64_t pack_limit = 1 << 20;   // a new pack once this would be passed
  std::string url_prefix = "release/";  // relative urls of packs and indexes
};

// Files are sorted by path; each file's stored bytes go into the current
// release pack.
Release build_release(std::vector<ContentFile> files, const ReleaseOptions& options = {});

// The blob index JSON of a release with extra hosted patch indexes.
std::string blob_index_json(const Release& release, const std::vector<HostedIndex>& extra_indexes = {});

// Writes the release's packs and "index.bin" into a packs folder.
void install_release(const Release& release, const std::filesystem::path& packs_folder);

// A raw DEFLATE stream (no zlib or gzip wrapper).
std::string raw_deflate(std::string_view bytes, int level = 6);
FileRef file_ref_of(std::string_view bytes, std::string url);

struct ClientFile {
  std::string path;
  std::string content;
  bool executable = false;
};
// A ustar archive of the files (their folders first), zstd-compressed.
std::string client_archive(const std::vector<ClientFile>& files);

std::span<const std::uint8_t> as_bytes(std::string_view s);
std::string to_string(std::span<const std::uint8_t> bytes);

}  // namespace ov::test
