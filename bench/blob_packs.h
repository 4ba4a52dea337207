// The content of the releases the install benchmarks generate: incompressible
// blobs, stored in packs of about equal count, with their pack index and blob
// index, all written below a served folder and named in the manifest.
#pragma once
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "formats/blob_index.h"
#include "formats/pack_index.h"
#include "manifest/manifest.h"
#include "temp_dir.h"
#include "test_release.h"

namespace ov::bench {

// Different for every (blob, version); version 0 is a release's first bytes.
inline std::string blob_bytes(std::size_t i, unsigned version, std::size_t n) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1) ^ (0xD1B54A32D192ED03ull * version);
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; k += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t b = 0; b < 8 && k + b < n; ++b) s[k + b] = static_cast<char>(x >> (8 * b));
  }
  return s;
}

// Folders of a hundred blobs each.
inline std::string blob_path(std::size_t i) { return fmt::format("data/{:03}/{:05}.bin", i / 100, i); }

inline FileRef file_ref(std::string url, std::string_view bytes) {
  return FileRef{std::move(url), hex_lower(sha256(bytes)), bytes.size()};
}

// Writes blobs 0 .. blobs-1 (the bytes of each from blob_of) into `packs`
// packs at <prefix>/packs/pack-<n>.pack, the pack index at <prefix>/index.bin
// and the blob index at <prefix>/blobs.zst, and lists them in the manifest.
inline void write_blob_packs(const std::filesystem::path& served, const std::string& prefix, std::size_t blobs,
                             std::size_t packs, const std::function<std::string(std::size_t)>& blob_of,
                             RawManifest& m) {
  const std::size_t per_pack = (blobs + packs - 1) / packs;
  std::vector<BlobEntry> entries;
  PackIndex index;
  for (std::size_t p = 0; p * per_pack < blobs; ++p) {
    const std::string name = fmt::format("pack-{}.pack", p);
    std::string bytes = "OPAK";
    bytes.push_back(1);
    bytes.push_back(0);
    for (std::size_t i = p * per_pack; i < std::min(blobs, (p + 1) * per_pack); ++i) {
      const std::string b = blob_of(i);
      const Sha256Digest d = sha256(std::string_view(b));
      const auto size = static_cast<std::uint32_t>(b.size());
      entries.push_back(BlobEntry{blob_path(i), BlobLocation{name, bytes.size()}, d, d, size, size, BlobCodec::Stored});
      index.blobs.push_back(BlobRecord{d, static_cast<std::uint32_t>(p), bytes.size(), size, size, BlobCodec::Stored});
      index.paths.push_back(PathRecord{blob_path(i), static_cast<std::uint32_t>(index.blobs.size() - 1)});
      bytes += b;
    }
    const FileRef file = file_ref(prefix + "/packs/" + name, bytes);
    test::write_file(served / file.url, bytes);
    index.packs.push_back(PackRecord{name, bytes.size(), sha256(std::string_view(bytes))});
    m.assets.packs.push_back(PackRef{name, file});
  }
  const auto idx = encode_index(index);
  const std::string idx_text(reinterpret_cast<const char*>(idx.data()), idx.size());
  const FileRef idx_ref = file_ref(prefix + "/index.bin", idx_text);
  test::write_file(served / idx_ref.url, idx_text);
  const std::string bi = test::encode_blob_index(entries, {HostedIndex{"index.bin", idx_ref}});
  m.assets.blob_index = file_ref(prefix + "/blobs.zst", bi);
  test::write_file(served / m.assets.blob_index->url, bi);
}

}  // namespace ov::bench
