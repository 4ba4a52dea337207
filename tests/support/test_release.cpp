/*
 * Builds whole releases for tests, serves them from a local HTTPS host, and prints installs and
 * plans as text to compare. Blobs are laid out into packs and indexes by build_content, and
 * write_release adds the client archive and music, then signs a manifest that refers to all of it
 * by digest and size. Those references are taken from finished bytes, so each file is built before
 * whatever names it. plan_update runs the planning steps against a store, while describe_install
 * and describe_release write the same line format, so an update can be checked by comparing two
 * strings.
 */
#include "test_release.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/hash.h"
#include "formats/archive.h"
#include "formats/blob_index.h"
#include "release_signing.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"
#include "update/downloads.h"
#include "update/music.h"

namespace ov::test {

namespace fs = std::filesystem;

namespace {

std::string hex_of(const std::string& s) { return hex_lower(sha256(std::string_view(s))); }

// The digest and size describe the bytes as they are now, so call this once they are final.
FileRef ref_of(const std::string& url, const std::string& bytes) { return FileRef{url, hex_of(bytes), bytes.size()}; }

// Low byte first: 1 is written as 01 00.
void put_u16(std::string& o, std::uint16_t v) {
  o.push_back(char(v & 0xff));
  o.push_back(char(v >> 8));
}

std::string json_string(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20)
      o += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    else
      o.push_back(c);
  }
  return o + "\"";
}

std::string zstd(const std::string& in) {
  // ZSTD_compressBound is the worst case for this input size, so the one-shot call cannot run out
  // of room; the string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// Eight hex digits stand for the first four bytes of the digest, enough to tell test files apart
// in printed text.
std::string short_hex(const Sha256Digest& d) { return hex_lower(d).substr(0, 8); }
std::string short_hex(const std::string& h) { return h.substr(0, 8); }

}  // namespace

std::string raw_deflate(const std::string& raw) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream with a 32 KiB window and no zlib
  // header or checksum.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, raw.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The whole input is given at once with Z_FINISH, so anything but Z_STREAM_END means that the
  // output did not fit or the stream failed.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string stored_bytes(const Blob& b) { return b.deflate ? raw_deflate(b.content) : b.content; }

// Hashes the whole pack on each call, so the record matches the bytes at that moment; take it
// after the last blob has been appended.
PackRecord BuiltPack::record() const { return PackRecord{name, bytes.size(), sha256(std::string_view(bytes))}; }

// Appends the stored blobs one after another and notes where each begins. The four letters and the
// two-byte number take 6 bytes, so the first blob sits at offset 6; if it is stored in 10 bytes,
// the next one starts at 16.
BuiltPack build_pack(const std::string& name, const std::vector<Blob>& blobs) {
  BuiltPack p;
  p.name = name;
  p.bytes = "OPAK";
  put_u16(p.bytes, 1);
  std::map<Sha256Digest, IndexEntry> by_digest;
  for (const auto& b : blobs) {
    Sha256Digest raw = sha256(std::string_view(b.content));
    // Content already in the pack is not written again: the new path gets the first blob's entry,
    // including its codec, whatever its own deflate flag says.
    if (auto it = by_digest.find(raw); it != by_digest.end()) {
      p.entries[b.path] = it->second;
      continue;
    }
    std::string stored = stored_bytes(b);
    // The offset is the pack's size before the append, so the entry has to be made before the
    // stored bytes are added.
    IndexEntry e{name,
                 p.bytes.size(),
                 static_cast<std::uint32_t>(stored.size()),
                 static_cast<std::uint32_t>(b.content.size()),
                 b.deflate ? BlobCodec::Deflate : BlobCodec::Stored,
                 raw};
    p.bytes += stored;
    by_digest.emplace(raw, e);
    p.entries[b.path] = e;
  }
  return p;
}

// Turns packs and path entries into the three tables of a PackIndex, where paths refer to blobs
// and blobs to packs by position. Extra packs take the first positions. An entry naming a pack
// that is in neither list makes pack_pos.at throw.
std::string encode_pack_index(const std::vector<const BuiltPack*>& packs,
                              const std::map<std::string, IndexEntry>& extra_entries,
                              const std::vector<PackRecord>& extra_packs, const std::set<std::string>& removed) {
  PackIndex index;
  std::map<std::string, std::uint32_t> pack_pos;
  for (const auto& r : extra_packs) {
    pack_pos[r.name] = static_cast<std::uint32_t>(index.packs.size());
    index.packs.push_back(r);
  }
  for (const BuiltPack* p : packs) {
    pack_pos[p->name] = static_cast<std::uint32_t>(index.packs.size());
    index.packs.push_back(p->record());
  }
  std::map<std::string, IndexEntry> entries = extra_entries;
  // insert keeps an existing key, so for a path found twice the extra entries win over the packs,
  // and an earlier pack wins over a later one.
  for (const BuiltPack* p : packs) entries.insert(p->entries.begin(), p->entries.end());
  std::map<std::tuple<std::string, std::uint64_t>, std::uint32_t> blob_pos;
  std::map<std::string, std::optional<std::uint32_t>> paths;
  for (const auto& [path, e] : entries) {
    // Pack and offset identify a blob, so paths that share content in one pack share one blob
    // record. Equal content in two packs still gives two records.
    auto key = std::make_tuple(e.pack, e.offset);
    auto it = blob_pos.find(key);
    if (it == blob_pos.end()) {
      it = blob_pos.emplace(key, static_cast<std::uint32_t>(index.blobs.size())).first;
      index.blobs.push_back(BlobRecord{e.sha256, pack_pos.at(e.pack), e.offset, e.stored_size, e.raw_size, e.codec});
    }
    paths[path] = it->second;
  }
  // A path without a blob marks a removal. This runs after the entries are placed, so a removal
  // overrides an entry for the same path.
  for (const auto& r : removed) paths[r] = std::nullopt;
  for (const auto& [path, blob] : paths) index.paths.push_back(PathRecord{path, blob});
  auto bytes = encode_index(index);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes the index as JSON by hand and compresses it. Names, paths and URLs go through
// json_string; digests are plain hex and need no escaping. The codec is written as its enum
// number, so renumbering BlobCodec changes this output.
std::string encode_blob_index(const std::vector<BlobEntry>& entries, const std::vector<HostedIndex>& indexes) {
  std::string j = "{\"format\":1,\"indexes\":[";
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const auto& h = indexes[i];
    j += fmt::format("{}{{\"name\":{},\"url\":{},\"sha256\":\"{}\",\"size\":{}}}", i ? "," : "", json_string(h.name),
                     json_string(h.file.url), h.file.sha256, h.file.size);
  }
  j += "],\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    j += fmt::format(
        "{}{{\"path\":{},\"raw_sha256\":\"{}\",\"stored_sha256\":\"{}\",\"codec\":{},\"raw_size\":{},"
        "\"stored_size\":{}",
        i ? "," : "", json_string(e.path), hex_lower(e.raw_sha256), hex_lower(e.stored_sha256),
        static_cast<int>(e.codec), e.raw_size, e.stored_size);
    // Only blobs inside a pack have these two fields; a loose blob is left without them.
    if (e.pack) j += fmt::format(",\"pack\":{},\"offset\":{}", json_string(e.pack->pack), e.pack->offset);
    j += "}";
  }
  j += "]}";
  return zstd(j);
}

// Collects every file to serve in c.files, keyed by its URL relative to the served folder, along
// with the references the manifest needs. Packs and indexes go under the prefix, while loose blobs
// go under a shared blobs folder.
BuiltContent build_content(const ContentSpec& desc, const std::string& prefix) {
  BuiltContent c;
  std::map<std::string, BlobEntry> entries;
  for (const auto& ps : desc.packs) {
    BuiltPack p = build_pack(ps.name, ps.blobs);
    std::string url = prefix + "/packs/" + p.name;
    c.pack_refs.push_back(PackRef{p.name, ref_of(url, p.bytes)});
    c.files[url] = p.bytes;
    for (const auto& b : ps.blobs) {
      const IndexEntry& ie = p.entries.at(b.path);
      // Cuts the stored bytes back out of the pack, because a path with repeated content may use
      // another blob's encoding; the stored digest has to match what a range of the pack really
      // holds.
      std::string stored = p.bytes.substr(ie.offset, ie.stored_size);
      entries[b.path] = BlobEntry{b.path,      BlobLocation{p.name, ie.offset},
                                  ie.sha256,   sha256(std::string_view(stored)),
                                  ie.raw_size, ie.stored_size,
                                  ie.codec};
    }
    c.packs.push_back(std::move(p));
  }
  for (const auto& b : desc.loose) {
    std::string stored = stored_bytes(b);
    Sha256Digest raw = sha256(std::string_view(b.content));
    entries[b.path] = BlobEntry{b.path,
                                std::nullopt,
                                raw,
                                sha256(std::string_view(stored)),
                                static_cast<std::uint32_t>(b.content.size()),
                                static_cast<std::uint32_t>(stored.size()),
                                b.deflate ? BlobCodec::Deflate : BlobCodec::Stored};
    std::string hex = hex_lower(raw);
    // The name comes from the raw digest, so content starting with ab is found at blobs/ab/ab...
    // even when the file is deflated. Blobs with no stored bytes get no file; deflated empty
    // content still has a few bytes and gets one.
    if (!stored.empty()) c.files["blobs/" + hex.substr(0, 2) + "/" + hex] = stored;
  }
  std::vector<const BuiltPack*> ptrs;
  // Pointers are taken only once all packs are in the vector, since a later push_back could move
  // them.
  for (const auto& p : c.packs) ptrs.push_back(&p);
  c.index_bin = encode_pack_index(ptrs);
  c.index_bin_ref = ref_of(prefix + "/index/index.bin", c.index_bin);
  c.files[c.index_bin_ref.url] = c.index_bin;
  for (auto& [_, e] : entries) c.blob_index.entries.push_back(e);
  c.blob_index.indexes.push_back(HostedIndex{"index.bin", c.index_bin_ref});
  // The blob index lists index.bin with its digest, so that file must be encoded first.
  c.blob_index_file = encode_blob_index(c.blob_index.entries, c.blob_index.indexes);
  c.blob_index_ref = ref_of(prefix + "/index/blobs.zst", c.blob_index_file);
  c.files[c.blob_index_ref.url] = c.blob_index_file;
  return c;
}

// Writes a plain ustar archive with one 512-byte header per file and compresses it. Owner, group
// and time are all zero and the map fixes the order, so the same input gives the same tar bytes.
// The name field holds up to 99 characters here and longer paths are cut, as no prefix or
// long-name record is written.
std::string client_archive(const std::map<std::string, std::string>& files, const std::set<std::string>& executables) {
  std::string tar;
  for (const auto& [path, content] : files) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", path.c_str());
    std::snprintf(h + 100, 8, "%07o", executables.contains(path) ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Eleven octal digits and a NUL: a content of 10 bytes is written as 00000000012.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    // The tar checksum is defined with its own field read as eight spaces, so they are filled in
    // before summing and replaced by the number afterwards. The field ends up as six octal digits,
    // a NUL and a space.
    std::memset(h + 148, ' ', 8);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char ch : h) sum += ch;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    tar.append(h, 512);
    tar += content;
    // Pads to the next full block: 513 bytes get 511 zeros, and the outer modulo makes 512 bytes
    // get none instead of a whole block.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return zstd(tar);
}

// Starts from the sample manifest and overwrites what the spec decides, so other fields keep their
// sample values. The manifest is signed only after all references are filled in, because the
// signature covers the JSON that goes with it.
Release write_release(const ReleaseSpec& desc, const fs::path& served, const std::string& prefix) {
  Release r;
  r.prefix = prefix;
  r.content = build_content(desc.content, prefix);
  r.archive = client_archive(desc.client, desc.executables);
  RawManifest m = sample_manifest();
  m.build = desc.build;
  m.sequence = desc.sequence;
  FileRef archive_ref = ref_of(prefix + "/client/" + hex_of(r.archive) + ".tar.zst", r.archive);
  PlatformFiles& pf = m.platforms[std::string(kOwnPlatform)];
  pf.client = archive_ref;
  m.assets.version = desc.asset_version;
  m.assets.packs = r.content.pack_refs;
  // A release without packs or loose blobs does not name the blob index in its manifest, though
  // the index files are still written.
  if (!desc.content.packs.empty() || !desc.content.loose.empty()) m.assets.blob_index = r.content.blob_index_ref;
  for (const auto& [path, bytes] : desc.music) {
    std::string url = prefix + "/music/" + path;
    m.assets.music.push_back(MusicRef{path, ref_of(url, bytes)});
    write_file(served / url, bytes);
  }
  for (const auto& [url, bytes] : r.content.files) write_file(served / url, bytes);
  write_file(served / archive_ref.url, r.archive);
  auto signed_m = sign_manifest(m, test_signing_key());
  write_file(served / prefix / "manifest.json", signed_m.json);
  write_file(served / prefix / "manifest.json.sig", signed_m.sig);
  r.manifest = std::move(m);
  return r;
}

// Short delays, five-second timeouts and a single attempt let a test that expects a failure see it
// quickly. The minimum rate of zero is for tests that serve slowly.
DownloadPolicy test_host_policy() {
  DownloadPolicy policy;
  policy.backoff_base = std::chrono::milliseconds(5);
  policy.backoff_max = std::chrono::milliseconds(20);
  policy.connect_timeout = std::chrono::seconds(5);
  policy.io_timeout = std::chrono::seconds(5);
  policy.response_timeout = std::chrono::seconds(5);
  policy.max_parallel = 4;
  policy.min_rate = 0;
  policy.attempts = 1;
  return policy;
}

TestHost::TestHost() : server_(std::make_unique<HttpsServer>()) {
  server_->serve_folder(served_.path());
  // The client needs the server's address and the pin of its certificate, so the server is made
  // first.
  auto c =
      client_from_hosts({HostEntry{server_->base_url(), HostTrust::pinned(server_->cert().pin)}}, test_host_policy());
  if (!c) throw std::runtime_error("download client: " + c.error().text());
  client_ = std::move(*c);
}

Release TestHost::publish(const ReleaseSpec& desc) {
  // The sequence number names the folder, such as r7 for sequence 7. Publishing the same sequence
  // again writes over that folder's files of the same name, including the manifest.
  return write_release(desc, served_.path(), fmt::format("r{}", desc.sequence));
}

// Decides the client part first, then the assets, and returns early when less work is enough.
// Errors from loading or planning are passed on as they are or converted to UpdateError; the
// install itself is only read through the const store.
expected<UpdatePlan, UpdateError> plan_update(const RawManifest& manifest, const InstallStore& store,
                                              const DownloadClient& client) {
  auto pf = platform_files(manifest);
  if (!pf) return unexpected(pf.error());
  UpdateWork work = new_update_work(manifest, store.state());
  const auto& st = store.state();
  // A build without an asset version is a half-known install, so no update is worked out for it.
  if (st.current_build && !st.asset_version)
    return finish_update_plan(PlanKind::RepairNeeded, store.root(), std::move(work));
  if (!st.current_build || *st.current_build != manifest.build) work.client = ClientAction::new_build((*pf)->client);
  // With the asset version unchanged, neither the blob index nor the pack indexes are loaded. The
  // result is UpToDate, or Update when only the client build differs.
  if (st.asset_version && *st.asset_version == manifest.assets.version) {
    PlanKind k = work.client.kind == ClientAction::Kind::Unchanged ? PlanKind::UpToDate : PlanKind::Update;
    return finish_update_plan(k, store.root(), std::move(work));
  }
  auto bi = load_blob_index(manifest, client, store.root());
  if (!bi) return unexpected(bi.error());
  auto installed = load_pack_indexes(store.root() / "packs");
  if (!installed) return unexpected(UpdateError::from(installed.error()));
  // Unusable indexes count as damage only when the state says assets are installed; on a first
  // install, planning goes on.
  if (st.asset_version && (!installed->unusable.empty()))
    return finish_update_plan(PlanKind::RepairNeeded, store.root(), std::move(work));
  std::map<std::string, IndexEntry> working;
  // Without a combined index the map stays empty, so planning starts with no installed content.
  if (installed->combined) working = installed->combined->entries;
  PlanContext ctx{manifest, *installed, client, store, *bi ? &**bi : nullptr, working, false};
  auto packs = plan_packs(ctx);
  if (!packs) return unexpected(packs.error());
  work.packs = std::move(*packs);
  auto music = plan_music(manifest.assets.music, store.root());
  if (!music) return unexpected(music.error());
  work.music = std::move(music->downloads);
  // Music files to delete travel in the pack plan's removal list, so one list holds all removals.
  for (auto& r : music->removals) work.packs.removals.push_back(std::move(r));
  PlanKind k = st.asset_version ? PlanKind::Update : PlanKind::FirstInstall;
  return finish_update_plan(k, store.root(), std::move(work));
}

// Reads the install back from disk rather than trusting the state alone: client files are hashed
// and blobs are decoded and verified. The lines must keep the format of describe_release, or
// comparing the two fails for a sound install.
std::string describe_install(const fs::path& root) {
  std::string out;
  auto state = load_state(state_path(root));
  if (!state || state->kind != StateLoad::Kind::Loaded) return "no state\n";
  const StateFile& s = state->state;
  out += fmt::format("build {} asset_version {} sequence {} pending {}+{}\n",
                     s.current_build ? std::to_string(*s.current_build) : "-",
                     s.asset_version ? std::to_string(*s.asset_version) : "-", s.last_sequence, s.pending_files.size(),
                     s.pending_removals.size());
  if (s.current_build) {
    fs::path dir = build_dir(root, *s.current_build);
    std::vector<std::string> files;
    (void)list_files_recursive(dir, "", files);
    // Directory order is arbitrary; sorting gives the byte order in which describe_release walks
    // its maps.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      // These two are bookkeeping files inside the build folder, not files from the client
      // archive, so the release text has no line for them.
      if (f == ".client-files.json" || f == ".complete") continue;
      struct stat st {};
      ::lstat((dir / f).c_str(), &st);
      out +=
          fmt::format("client {} {} {}\n", f, (st.st_mode & 0111) ? "x" : "-", short_hex(hex_of(read_file(dir / f))));
    }
  }
  auto installed = load_pack_indexes(root / "packs");
  if (installed && installed->combined) {
    for (const auto& [path, e] : installed->combined->entries) {
      auto bytes = read_blob(root / "packs", e);
      // A blob that cannot be read or does not match its entry gets a suffix that describe_release
      // does not write, so damage shows up as a text difference.
      bool ok = bytes && verify_blob(*bytes, e.codec, e.raw_size, e.sha256);
      out += fmt::format("content {} {}{}\n", path, short_hex(e.sha256), ok ? "" : " DAMAGED");
    }
  } else if (installed && !installed->unusable.empty()) {
    out += "content unusable\n";
  }
  std::vector<std::string> music;
  (void)list_files_recursive(root / "music", "", music);
  std::sort(music.begin(), music.end());
  for (const auto& m : music) out += fmt::format("music {} {}\n", m, short_hex(hex_of(read_file(root / "music" / m))));
  return out;
}

// Writes what a finished install of this release should look like, hence the pending 0+0: no files
// or removals are left waiting.
std::string describe_release(const ReleaseSpec& desc) {
  std::string out =
      fmt::format("build {} asset_version {} sequence {} pending 0+0\n", desc.build, desc.asset_version, desc.sequence);
  for (const auto& [path, bytes] : desc.client)
    out +=
        fmt::format("client {} {} {}\n", path, desc.executables.contains(path) ? "x" : "-", short_hex(hex_of(bytes)));
  // Packed and loose blobs are merged into one sorted map, because an install lists content by
  // path and does not show which pack it came from.
  std::map<std::string, std::string> content;
  for (const auto& p : desc.content.packs)
    for (const auto& b : p.blobs) content[b.path] = b.content;
  for (const auto& b : desc.content.loose) content[b.path] = b.content;
  for (const auto& [path, bytes] : content) out += fmt::format("content {} {}\n", path, short_hex(hex_of(bytes)));
  for (const auto& [path, bytes] : desc.music) out += fmt::format("music {} {}\n", path, short_hex(hex_of(bytes)));
  return out;
}

namespace {

std::string source_text(const FileSource& s) {
  switch (s.kind) {
    case FileSource::Kind::Removed:
      return "removed";
    case FileSource::Kind::Empty:
      return fmt::format("empty {}", short_hex(s.raw_sha256));
    case FileSource::Kind::Blob:
      return fmt::format("blob #{}", s.blob);
    case FileSource::Kind::Installed:
    case FileSource::Kind::WholePack:
      return fmt::format("{} {}@{} stored {} raw {} codec {} {}",
                         s.kind == FileSource::Kind::Installed ? "installed" : "whole-pack", s.pack, s.offset,
                         s.stored_size, s.raw_size, s.codec, short_hex(s.raw_sha256));
  }
  // Reached only for a kind that is none of the enum's values; a new kind should get its own case
  // above.
  return "?";
}

}  // namespace

// Prints a pack plan line by line for comparing with expected text. Blobs are numbered by their
// position in the list, the number that source_text prints for a patch file taken from a blob, so
// blob #0 in a patch line is the first blob line.
std::string plan_text(const PackPlan& p) {
  std::string out =
      fmt::format("mode {}{}\n", p.whole_release ? "whole-release" : "blobs", p.compaction ? " compaction" : "");
  for (const auto& d : p.downloads)
    out += fmt::format("download {} <- {} ({} bytes)\n", d.name, d.file.url, d.file.size);
  for (std::size_t i = 0; i < p.blobs.size(); ++i) {
    const auto& b = p.blobs[i];
    // The @ and offset appear only for a blob fetched as part of a larger file; without them the
    // URL names the blob's own file.
    out += fmt::format("blob #{} {} <- {}{} ({} bytes, raw {} codec {})\n", i, b.path, b.url,
                       b.offset ? fmt::format("@{}", *b.offset) : "", b.size, b.raw_size, b.codec);
  }
  for (const auto& r : p.removals) out += fmt::format("remove {}\n", r);
  if (p.patch) {
    out += fmt::format("patch {}\n", p.patch->number);
    for (const auto& pk : p.patch->packs) out += fmt::format("  pack {} ({} bytes)\n", pk.name, pk.size);
    for (const auto& [path, s] : p.patch->files) out += fmt::format("  {}: {}\n", path, source_text(s));
  }
  if (p.copy_bytes) out += fmt::format("copy {} bytes\n", p.copy_bytes);
  return out;
}

// Puts the client action in front of the pack plan's text, then adds music and the totals. The
// switch has no default, so an unknown client kind leaves that word empty.
std::string plan_text(const UpdatePlan& plan) {
  const UpdateWork& w = plan.work;
  std::string client;
  switch (w.client.kind) {
    case ClientAction::Kind::MendAll:
      client = "mend all";
      break;
    case ClientAction::Kind::MendFiles: {
      client = "mend";
      for (const auto& f : w.client.files) client += " " + f;
      break;
    }
    case ClientAction::Kind::Unchanged:
      client = "unchanged";
      break;
    case ClientAction::Kind::NewBuild:
      client = fmt::format("new build {}", w.target_build);
      break;
  }
  std::string out = fmt::format("{}: client {}\n", plan_kind_name(plan.kind), client);
  out += plan_text(w.packs);
  for (const auto& m : w.music) out += fmt::format("music {} ({} bytes)\n", m.path, m.file.size);
  out += fmt::format("fetch {} space {}\n", plan.fetch_bytes, plan.space_needed);
  return out;
}

}  // namespace ov::test
