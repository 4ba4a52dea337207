/*
 * Turns a list of files into a whole release in memory whose offsets, sizes and digests agree with
 * its bytes. build_release fills the packs first, then takes their digests, encodes the binary
 * index, and last writes the JSON blob index and compresses it; the order matters because each
 * stage describes bytes finished in the one before. install_release puts the packs and the binary
 * index on disk, while client_archive separately makes a compressed tar.
 */
#include "release_builder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/hash.h"
#include "base/json.h"
#include "tar_writer.h"

namespace ov::test {

// The span borrows the string's memory, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string raw_deflate(std::string_view bytes, int level) {
  z_stream z{};
  // Negative window bits ask zlib for a bare stream with a 32 KiB window (2^15), without header or
  // trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound, so a single Z_FINISH call takes all input and ends the
  // stream; any other result is an error.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FileRef file_ref_of(std::string_view bytes, std::string url) {
  return FileRef{std::move(url), hex_lower(sha256(bytes)), bytes.size()};
}

// Reads index_bin, entries and stored, so these must be filled before the call. Entries come out
// in path order because the map is sorted, which keeps the text the same for the same release.
std::string blob_index_json(const Release& release, const std::vector<HostedIndex>& extra_indexes) {
  json::Writer w;
  w.begin_object();
  w.key("format");
  w.u64(1);
  w.key("indexes");
  w.begin_array();
  auto hosted = [&](const std::string& name, const FileRef& f) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("url");
    w.string(f.url);
    w.key("sha256");
    w.string(f.sha256);
    w.key("size");
    w.u64(f.size);
    w.end_object();
  };
  hosted("index.bin", file_ref_of(release.index_bin, release.url_prefix + "index.bin"));
  for (const auto& h : extra_indexes) hosted(h.name, h.file);
  w.end_array();
  w.key("entries");
  w.begin_array();
  for (const auto& [path, entry] : release.entries) {
    const std::string& stored = release.stored.at(path);
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("raw_sha256");
    w.string(hex_lower(entry.sha256));
    w.key("stored_sha256");
    // Taken over the bytes as they lie in the pack, after any deflate; for a Stored file it equals
    // raw_sha256.
    w.string(hex_lower(sha256(stored)));
    w.key("codec");
    w.u64(static_cast<std::uint8_t>(entry.codec));
    w.key("raw_size");
    w.u64(entry.raw_size);
    w.key("stored_size");
    w.u64(entry.stored_size);
    w.key("pack");
    w.string(entry.pack);
    w.key("offset");
    w.u64(entry.offset);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Release build_release(std::vector<ContentFile> files, const ReleaseOptions& options) {
  // Sorting makes the pack layout independent of the order the caller listed the files in.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  Release r;
  r.url_prefix = options.url_prefix;
  auto open_pack = [&] {
    BuiltPack p;
    // The number is the count of packs so far, so the first is "<stem>-0.pack".
    p.record.name = options.pack_stem + "-" + std::to_string(r.packs.size()) + ".pack";
    const auto header = pack_header();
    p.bytes.assign(header.begin(), header.end());
    r.packs.push_back(std::move(p));
  };
  for (const auto& f : files) {
    std::string stored = f.codec == BlobCodec::Deflate ? raw_deflate(f.content) : f.content;
    // The size counts the pack header. With a limit of 100 and 60 bytes in the pack, a 40-byte
    // file still fits and a 41-byte one opens a new pack. A file larger than the limit gets a new
    // pack too, which then exceeds it.
    if (r.packs.empty() || r.packs.back().bytes.size() + stored.size() > options.pack_limit) open_pack();
    BuiltPack& pack = r.packs.back();
    // Counted from the start of the pack file, so the first blob's offset is the header's length.
    const std::uint64_t offset = pack.bytes.size();
    pack.bytes += stored;
    const auto raw_digest = sha256(f.content);
    // Every file gets its own blob record, even when two have the same content. The pack is named
    // by its position in r.packs, so index.packs must be filled in that same order below.
    r.index.blobs.push_back(BlobRecord{raw_digest, static_cast<std::uint32_t>(r.packs.size() - 1), offset,
                                       static_cast<std::uint32_t>(stored.size()),
                                       static_cast<std::uint32_t>(f.content.size()), f.codec});
    r.index.paths.push_back(PathRecord{f.path, static_cast<std::uint32_t>(r.index.blobs.size() - 1)});
    r.entries[f.path] = IndexEntry{pack.record.name,
                                   offset,
                                   static_cast<std::uint32_t>(stored.size()),
                                   static_cast<std::uint32_t>(f.content.size()),
                                   f.codec,
                                   raw_digest};
    r.stored[f.path] = std::move(stored);
  }
  // Pack digests wait until here because a pack can still grow until the last file is placed.
  for (auto& p : r.packs) {
    p.record.size = p.bytes.size();
    p.record.sha256 = sha256(p.bytes);
    r.index.packs.push_back(p.record);
    r.pack_refs.push_back(
        PackRef{p.record.name, FileRef{options.url_prefix + p.record.name, hex_lower(p.record.sha256), p.record.size}});
  }
  const auto encoded = encode_index(r.index);
  r.index_bin = to_string(encoded);
  // Needs the index_bin set just above, whose digest and size go into the JSON.
  r.blob_index_json = blob_index_json(r);
  r.blob_index = zstd_compress(r.blob_index_json);
  r.blob_index_ref = file_ref_of(r.blob_index, options.url_prefix + "blob-index.json.zst");
  return r;
}

void install_release(const Release& release, const std::filesystem::path& packs_folder) {
  std::filesystem::create_directories(packs_folder);
  for (const auto& p : release.packs) write_file(packs_folder / p.record.name, p.bytes);
  write_file(packs_folder / "index.bin", release.index_bin);
}

std::string client_archive(const std::vector<ClientFile>& files) {
  TarWriter w;
  std::set<std::string> folders;
  for (const auto& f : files) {
    // Each slash ends one parent folder: "a/b/c.txt" gives "a/" and then "a/b/". The set writes
    // each folder once, ahead of the first file below it.
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
      const std::string folder = f.path.substr(0, slash);
      if (folders.insert(folder).second) w.folder(folder + "/");
    }
    w.file(f.path, f.content, f.executable ? 0755 : 0644);
  }
  return zstd_compress(w.finish());
}

}  // namespace ov::test
