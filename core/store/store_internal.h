// What the store's own files share beyond the public interface.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/install_store.h"
#include "store/staging.h"
#include "store/state_file.h"

namespace ov {

struct StoreAccess {
  static StateFile& state(InstallStore& s) { return s.state_; }
  static void count_save(InstallStore& s) { ++s.saves_; }
  static void set_sequence_written(InstallStore& s, std::uint64_t v) { s.sequence_written_ = v; }
  static std::set<std::string>& staged(StagedFiles& f) { return f.staged_; }
  static std::set<std::string>& removals(StagedFiles& f) { return f.removals_; }
  static void disarm(StagedFiles& f) { f.armed_ = false; }
};

// lstat / stat with the errno on failure.
ov::expected<struct stat, int> lstat_path(const Path& p);
ov::expected<struct stat, int> stat_path(const Path& p);
// Whether the path is a link whose target is a folder: the one kind of link
// a player may put at a game folder.
bool is_link_to_folder(const Path& p);
bool exists_nofollow(const Path& p);

// Components of a '/'-separated relative path.
std::vector<std::string_view> split_path(std::string_view rel);

// An unsigned decimal number in canonical form (no sign, no leading zero).
std::optional<std::uint32_t> parse_canonical_u32(std::string_view text);

}  // namespace ov
