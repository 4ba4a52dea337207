/*
 * Writes a build's file list as JSON, reads it back, and finds the files of a build folder that no
 * longer match such a list. Writer and parser spell the same field names, so a change to one needs
 * the other. Parsing goes through a record reader that hands back a field's position, and an error
 * on the way becomes an empty result in parse_client_list. The comparison takes its list from the
 * caller and never reads the stored one, so a folder can be held against a list computed
 * elsewhere.
 */
#include "formats/client_list.h"

#include <sys/stat.h>

#include <array>

#include "base/files.h"
#include "base/json.h"
#include "store/paths.h"

namespace ov {

ov::expected<std::string, UpdateError> encode_client_list(const ClientList& list) {
  json::Writer w;
  w.begin_object();
  w.key("archive_sha256");
  w.string(list.archive_sha256);
  w.key("files");
  w.begin_object();
  // The map is ordered by path, so equal lists give the same text whatever order their files were
  // added in.
  for (const auto& [path, file] : list.files) {
    w.key(path);
    w.begin_object();
    w.key("sha256");
    w.string(file.sha256);
    w.key("size");
    w.u64(file.size);
    w.key("executable");
    w.boolean(file.executable);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

namespace {

using json::Reader;
using json::Result;

Result<void> read_listed_file(Reader& r, ListedFile& out) {
  static constexpr std::array<json::Field, 3> kFields{{{"sha256"}, {"size"}, {"executable"}}};
  return json::read_record(r, "struct ListedFile", "struct ListedFile with 3 elements", kFields,
                           [&](std::size_t i) -> Result<void> {
                             // The index is the position in kFields, so these branches and that
                             // array must change together.
                             if (i == 0) {
                               auto s = r.read_string();
                               if (!s) return ov::unexpected(s.error());
                               out.sha256 = std::move(*s);
                             } else if (i == 1) {
                               auto v = r.read_u64();
                               if (!v) return ov::unexpected(v.error());
                               out.size = *v;
                             } else {
                               auto b = r.read_bool();
                               if (!b) return ov::unexpected(b.error());
                               out.executable = *b;
                             }
                             return {};
                           });
}

}  // namespace

std::optional<ClientList> parse_client_list(std::string_view text) {
  Reader r(text);
  ClientList list;
  static constexpr std::array<json::Field, 2> kFields{{{"archive_sha256"}, {"files"}}};
  auto rec = json::read_record(r, "struct ClientList", "struct ClientList with 2 elements", kFields,
                               [&](std::size_t i) -> Result<void> {
                                 if (i == 0) {
                                   auto s = r.read_string();
                                   if (!s) return ov::unexpected(s.error());
                                   list.archive_sha256 = std::move(*s);
                                   return {};
                                 }
                                 if (auto b = r.begin_object("a map"); !b) return b;
                                 list.files.clear();
                                 for (;;) {
                                   auto key = r.next_key();
                                   if (!key) return ov::unexpected(key.error());
                                   // Two layers: an error is a failed read, while a good result
                                   // without a key is the end of the map.
                                   if (!*key) return {};
                                   ListedFile file;
                                   if (auto f = read_listed_file(r, file); !f) return f;
                                   // A path listed twice is a damaged list, not one to pick from.
                                   if (!list.files.emplace(std::move(**key), std::move(file)).second) {
                                     return ov::unexpected(r.error("a path is listed twice"));
                                   }
                                 }
                               });
  // A record that reads well is still refused when finish() fails after it.
  if (!rec || !r.finish()) return std::nullopt;
  return list;
}

std::optional<ClientList> read_client_list(const Path& build_folder) {
  auto bytes = read_whole_file(join_path(build_folder, kClientListName));
  if (!bytes) return std::nullopt;
  return parse_client_list(*bytes);
}

// Compares path, digest, size and executable state; the archive's digest is no part of
// ListedFiles, so a caller who needs it compares it apart.
bool file_lists_equal(const ListedFiles& a, const ListedFiles& b) { return a == b; }

std::set<std::string> find_differing_files(const Path& build_folder, const ClientList& list,
                                           const std::function<void(std::uint64_t)>& progress) {
  std::set<std::string> out;
  for (const auto& [path, entry] : list.files) {
    const Path target = join_path(build_folder, path);
    struct stat st {};
    // The execute bit counts one way only: a disk that keeps no modes
    // (exFAT, FAT, NTFS) shows every file as executable, and a data file
    // that looks so still serves the game; a program without the bit does not.
    const bool same_shape = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            static_cast<std::uint64_t>(st.st_size) == entry.size &&
                            (!entry.executable || (st.st_mode & 0111) != 0);
    // Hashing is the costly step and follows only the cheap tests: a file listed with 10 bytes
    // that has 12 on disk is reported without being read, and progress hears nothing of it.
    if (same_shape) {
      auto digest = sha256_file(target, progress);
      // A file that cannot be hashed counts as differing. The digests are compared as text, so a
      // listed digest in uppercase hex would never match.
      if (digest && hex_lower(*digest) == entry.sha256) continue;
    }
    out.insert(path);
  }
  return out;
}

}  // namespace ov
