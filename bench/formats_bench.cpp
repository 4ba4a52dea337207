// Figures for the content formats, printed in one run:
//   1. unpacking a client archive of about 1 GiB and 5,000 files, against
//      `tar -I zstd -xf` followed by `sync` on the same archive;
//   2. reading a blob index of about 100 MiB of JSON: MB/s and the peak
//      memory of a process that does nothing else;
//   3. reading and verifying every blob of a pack, against
//      `openssl dgst -sha256` of the same bytes (coreutils' sha256sum does not
//      use the CPU's SHA instructions and would flatter the ratio).
// Each contender's best of several runs counts, so a busy machine hurts both
// alike. The report ends with one line per figure, for scripts:
//   figure: NAME ours=X peer=Y ratio=Z target=T
// in seconds, with ratio = ours / peer and the target the most the ratio may
// be; for the blob index the peer is the time that 300 MB/s allows.
// Inputs are made in a folder below /tmp (or $OV_BENCH_DIR) and removed at
// the end. OV_BENCH_SCALE (default 1) scales the archive and pack sizes.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "formats/archive.h"
#include "formats/blob_index.h"
#include "formats/pack_file.h"
#include "store/file_ops.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace ov;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
  std::string name;
  double ours, peer, target;
};
std::vector<Figure> figures;

void print_figures() {
  for (const auto& f : figures) {
    fmt::print("figure: {} ours={:.3f} peer={:.3f} ratio={:.3f} target={:.2f}\n", f.name, f.ours, f.peer,
               f.ours / f.peer, f.target);
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs a shell command and waits for that child only.
int run(const std::string& command) {
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZstdFileWriter {
 public:
  explicit ZstdFileWriter(const fs::path& path) : out_(path, std::ios::binary) {
    c_ = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, 4);
    buf_.resize(ZSTD_CStreamOutSize());
  }
  ~ZstdFileWriter() { ZSTD_freeCCtx(c_); }
  void write(std::string_view bytes, ZSTD_EndDirective end = ZSTD_e_continue) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      const std::size_t r = ZSTD_compressStream2(c_, &o, &in, end);
      if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
      out_.write(buf_.data(), static_cast<std::streamsize>(o.pos));
      if (end == ZSTD_e_end ? r == 0 : in.pos == in.size) break;
    }
  }
  void finish() {
    write({}, ZSTD_e_end);
    out_.close();
  }

 private:
  std::ofstream out_;
  ZSTD_CCtx* c_;
  std::vector<char> buf_;
};

void octal(char* field, std::size_t width, std::uint64_t v) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width - 1] = 0;
}

std::string tar_header(const std::string& name, std::uint64_t size, char type, unsigned mode) {
  char b[512] = {};
  std::memcpy(b, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(b + 100, 8, mode);
  octal(b + 108, 8, 0);
  octal(b + 116, 8, 0);
  octal(b + 124, 12, size);
  octal(b + 136, 12, 0);
  b[156] = type;
  std::memcpy(b + 257, "ustar", 6);
  std::memcpy(b + 263, "00", 2);
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  octal(b + 148, 7, sum);
  return std::string(b, 512);
}

// Content that compresses about as well as a game client: a mix of
// incompressible and repetitive runs.
std::string file_content(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  std::size_t i = 0;
  while (i < size) {
    const std::size_t run = std::min<std::size_t>(size - i, 4096 + rng() % 8192);
    if (rng() % 2) {
      for (std::size_t k = 0; k + 8 <= run; k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i + k, &v, 8);
      }
    } else {
      for (std::size_t k = 0; k < run; ++k) s[i + k] = "game data record "[k % 17];
    }
    i += run;
  }
  return s;
}

void archive_figures(const fs::path& dir, double scale) {
  const std::size_t files = static_cast<std::size_t>(5000 * scale);
  const std::uint64_t target = static_cast<std::uint64_t>((1ull << 30) * scale);
  std::mt19937_64 rng(42);
  const fs::path archive = dir / "client.tar.zst";
  std::uint64_t raw = 0;
  {
    ZstdFileWriter w(archive);
    std::string tar;
    for (int d = 0; d < 50; ++d) w.write(tar_header(fmt::format("data/d{:02}/", d), 0, '5', 0755));
    for (std::size_t f = 0; f < files; ++f) {
      // Sizes spread from a few bytes to about 1 MiB around the mean.
      const std::uint64_t mean = target / files;
      const std::size_t size = static_cast<std::size_t>(rng() % (2 * mean));
      const std::string content = file_content(rng, size);
      w.write(tar_header(fmt::format("data/d{:02}/f{:05}.bin", f % 50, f), size, '0', f % 100 == 0 ? 0755 : 0644));
      w.write(content);
      w.write(std::string((512 - size % 512) % 512, '\0'));
      raw += size;
    }
    w.write(std::string(1024, '\0'));
    w.finish();
  }
  const std::uint64_t packed = fs::file_size(archive);
  fmt::print("client archive: {} files, {:.0f} MiB unpacked, {:.0f} MiB compressed\n", files, raw / 1048576.0,
             packed / 1048576.0);

  // The store's layout: the archive lies in downloads/client under its digest.
  const fs::path root = dir / "install";
  fs::create_directories(root / "downloads" / "client");
  auto digest = sha256_file(archive, {});
  const FileRef ref{"client.tar.zst", hex_lower(*digest), packed};
  const fs::path placed = root / "downloads" / "client" / ref.sha256;
  fs::rename(archive, placed);

  double tar_best = 1e9, ours_best = 1e9;
  for (int round = 0; round < 2; ++round) {
    fs::remove_all(dir / "tar-out");
    fs::create_directories(dir / "tar-out");
    run("sync");
    auto t = Clock::now();
    if (run(fmt::format("tar -I zstd -xf '{}' -C '{}' && sync", placed.string(), (dir / "tar-out").string())) != 0) {
      fmt::print("tar failed\n");
      return;
    }
    tar_best = std::min(tar_best, seconds_since(t));
    fs::remove_all(dir / "tar-out");

    fs::remove_all(root / "staging");
    run("sync");
    t = Clock::now();
    auto r = unpack_new_build(root, ref, 1);
    run("sync");
    const double ours = seconds_since(t);
    if (!r) {
      fmt::print("unpack failed: {}\n", r.error().text());
      return;
    }
    ours_best = std::min(ours_best, ours);
  }
  fmt::print("  tar -I zstd -xf + sync: {:.2f} s ({:.0f} MB/s)\n", tar_best, raw / 1e6 / tar_best);
  fmt::print("  unpack_new_build + sync: {:.2f} s ({:.0f} MB/s), hashing every file and writing its list\n", ours_best,
             raw / 1e6 / ours_best);
  fmt::print("  ratio ours / tar: {:.2f} (target at most 1.2)\n", ours_best / tar_best);
  figures.push_back({"archive", ours_best, tar_best, 1.2});
  fs::remove_all(root);
  std::fflush(stdout);
}

void blob_index_figures(const fs::path& dir, const char* self) {
  // About 290 bytes of JSON an entry: 360,000 entries make about 100 MiB.
  const std::size_t entries = 360000;
  std::string json;
  json.reserve(110u << 20);
  json += R"({"format":1,"indexes":[{"name":"index.bin","url":"release/index.bin","sha256":")" + std::string(64, 'a') +
          R"(","size":1000}],"entries":[)";
  std::uint64_t offset = 6;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) json += ',';
    const std::string hex = hex_lower(sha256(std::to_string(i)));
    const std::uint32_t size = 1000 + i % 5000;
    json += fmt::format(
        R"({{"path":"content/group{:03}/item{:07}.dat","raw_sha256":"{}","stored_sha256":"{}","codec":0,"raw_size":{},"stored_size":{},"pack":"base-0.pack","offset":{}}})",
        i / 360, i, hex, hex, size, size, offset);
    offset += size;
  }
  json += "]}";
  const fs::path file = dir / "blob-index.zst";
  {
    std::string z(ZSTD_compressBound(json.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), json.data(), json.size(), 3));
    std::ofstream(file, std::ios::binary).write(z.data(), static_cast<std::streamsize>(z.size()));
  }
  const std::uint64_t text = json.size();
  json = {};
  // A fresh process reads and parses the file, so its peak memory is the
  // parse's own.
  pid_t pid;
  const std::string size_arg = std::to_string(offset);
  fmt::print("blob index: {} entries, {:.0f} MiB of JSON, {:.1f} MiB compressed\n", entries, text / 1048576.0,
             fs::file_size(file) / 1048576.0);
  std::fflush(stdout);
  const fs::path seconds_file = dir / "blob-index-seconds";
  const char* argv[] = {self, "--parse-blob-index", file.c_str(), size_arg.c_str(), seconds_file.c_str(), nullptr};
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(seconds_file);
    double s = 0;
    if (in >> s) best = std::min(best, s);
  }
  fmt::print("  best of 3: {:.2f} s, {:.0f} MB/s of JSON (target at least 300)\n", best, text / 1e6 / best);
  figures.push_back({"blob_index", best, text / 300e6, 1.0});
}

int parse_blob_index_child(const char* path, const char* pack_size, const char* seconds_file) {
  auto bytes = read_whole_file(path);
  if (!bytes) return 1;
  std::vector<PackRef> packs = {{"base-0.pack", {"release/base-0.pack", std::string(64, 'a'), std::stoull(pack_size)}}};
  const auto decoded = ZSTD_getFrameContentSize(bytes->data(), bytes->size());
  const auto t = Clock::now();
  auto index = parse_blob_index(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), packs);
  const double s = seconds_since(t);
  if (!index) {
    fmt::print("  parse failed: {}\n", index.error());
    return 1;
  }
  // The high-water mark of this process's own memory (the parent's is not
  // counted, as it would be in the rusage of a spawned child).
  std::ifstream status("/proc/self/status");
  std::string line;
  double peak_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atof(line.c_str() + 6);
  }
  std::ofstream(seconds_file) << s << "\n";
  fmt::print("  parse_blob_index: {:.2f} s, {:.0f} MB/s of JSON, {} entries\n", s,
             static_cast<double>(decoded) / 1e6 / s, index->entries.size());
  fmt::print(
      "  peak memory of the reading process: {:.0f} MiB, the compressed file included ({:.0f} bytes an entry;"
      " the text is {:.0f} bytes an entry)\n",
      peak_kib / 1024, peak_kib * 1024 / static_cast<double>(index->entries.size()),
      static_cast<double>(decoded) / static_cast<double>(index->entries.size()));
  std::fflush(stdout);
  return 0;
}

void pack_figures(const fs::path& dir, double scale) {
  const std::uint64_t total = static_cast<std::uint64_t>((512ull << 20) * scale);
  std::mt19937_64 rng(7);
  const fs::path packs = dir / "packs";
  fs::create_directories(packs);
  std::vector<IndexEntry> entries;
  {
    std::ofstream out(packs / "base-0.pack", std::ios::binary);
    const auto h = pack_header();
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
    std::uint64_t offset = 6;
    while (offset < total) {
      const std::size_t size = 16384 + rng() % (2 << 20);
      const std::string content = file_content(rng, size);
      out.write(content.data(), static_cast<std::streamsize>(size));
      entries.push_back(IndexEntry{"base-0.pack", offset, static_cast<std::uint32_t>(size),
                                   static_cast<std::uint32_t>(size), BlobCodec::Stored, sha256(content)});
      offset += size;
    }
  }
  const std::uint64_t bytes = fs::file_size(packs / "base-0.pack");
  run(fmt::format("cat '{}' > /dev/null", (packs / "base-0.pack").string()));
  double ours = 1e9, tool = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    for (const auto& e : entries) {
      auto blob = read_blob(packs, e);
      if (!blob || !verify_blob(*blob, e.codec, e.raw_size, e.sha256)) {
        fmt::print("blob check failed\n");
        return;
      }
    }
    ours = std::min(ours, seconds_since(t));
    t = Clock::now();
    run(fmt::format("openssl dgst -sha256 '{}' > /dev/null", (packs / "base-0.pack").string()));
    tool = std::min(tool, seconds_since(t));
  }
  fmt::print("pack blobs: {} blobs, {:.0f} MiB\n", entries.size(), bytes / 1048576.0);
  fmt::print("  read_blob + verify_blob: {:.2f} s ({:.0f} MB/s)\n", ours, bytes / 1e6 / ours);
  fmt::print("  openssl dgst -sha256 of the pack: {:.2f} s ({:.0f} MB/s); ratio {:.2f}\n", tool, bytes / 1e6 / tool,
             ours / tool);
  figures.push_back({"pack_blobs", ours, tool, 1.1});
  fs::remove_all(packs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--parse-blob-index") {
    return parse_blob_index_child(argv[2], argv[3], argv[4]);
  }
  const char* base = std::getenv("OV_BENCH_DIR");
  const double scale = std::getenv("OV_BENCH_SCALE") ? std::atof(std::getenv("OV_BENCH_SCALE")) : 1.0;
  std::string tmpl = (fs::path(base ? base : "/tmp") / "ov-formats-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path self = fs::canonical("/proc/self/exe");
  try {
    archive_figures(dir, scale);
    blob_index_figures(dir, self.c_str());
    pack_figures(dir, scale);
  } catch (const std::exception& e) {
    fmt::print("failed: {}\n", e.what());
  }
  fs::remove_all(dir);
  print_figures();
  return 0;
}
