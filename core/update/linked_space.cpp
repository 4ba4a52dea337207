#include "update/linked_space.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturating.h"
#include "base/try.h"
#include "formats/client_list.h"
#include "formats/pack_file.h"
#include "store/commit.h"
#include "store/paths.h"
#include "store/staging.h"
#include "update/file_helpers.h"
#include "update/update.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameFolders[] = {"client", "packs", "music", "config"};

// One file or build the commit places, by its path below the data folder.
struct Placed {
  std::string rel;
  std::uint64_t size = 0;
};

void add_patch(const PackPlan& packs, std::vector<Placed>& out) {
  if (!packs.patch) return;
  const PatchPlan& patch = *packs.patch;
  // The writer opens its pack for the first blob it stores; paths that only
  // point into packs that stay write none. Past 1 GiB it goes on in a second
  // pack, counted here as the same file: a fragment short at most. The index
  // is estimated at 128 bytes a path; what is written is counted before the
  // commit.
  const bool writes_pack = std::ranges::any_of(patch.files, [](const auto& entry) {
    return entry.second.kind != FileSource::Kind::Removed && entry.second.kind != FileSource::Kind::WholePack;
  });
  if (writes_pack) {
    std::uint64_t bytes = sat_add(kPackHeaderSize, packs.copy_bytes);
    for (const auto& blob : packs.blobs) bytes = sat_add(bytes, blob.size);
    out.push_back({fmt::format("packs/patch-{}.pack", patch.number), bytes});
  }
  out.push_back({fmt::format("packs/patch-{}.idx", patch.number), sat_mul(128, patch.files.size())});
}

void add_client(const fs::path& root, const UpdateWork& work, std::vector<Placed>& out) {
  const ClientAction& client = work.client;
  if (client.kind == ClientAction::Kind::NewBuild) {
    // Its unpacked size shows only as it is unpacked, so the archive is the
    // least it takes here; check_staged_space counts the unpacked build
    // before the commit places it.
    out.push_back({fmt::format("client/{}", work.target_build), client.archive.size});
    return;
  }
  // Mending every file learns which ones differ only from the archive, as it
  // hashes them; mending listed files writes them at their listed sizes.
  if (client.kind != ClientAction::Kind::MendFiles || !work.installed_build) return;
  const std::optional<ClientList> list = read_client_list(build_dir(root, *work.installed_build));
  if (!list) return;
  for (const auto& path : client.files)
    if (auto it = list->files.find(path); it != list->files.end())
      out.push_back({fmt::format("client/{}/{}", *work.installed_build, path), it->second.size});
}

struct LinkedDisk {
  fs::path folder;  // the first linked folder on it, which the query asks about
  std::vector<std::string_view> folders;
};

// What the plan places into the linked folders. The folders left on the
// data folder's disk are not reckoned: the configuration and a client's
// file list would be read for nothing.
std::vector<Placed> files_placed(const fs::path& root, const UpdateWork& work,
                                 const std::map<dev_t, LinkedDisk>& disks) {
  auto linked = [&](std::string_view top) {
    return std::ranges::any_of(
        disks, [&](const auto& d) { return std::ranges::find(d.second.folders, top) != d.second.folders.end(); });
  };
  std::vector<Placed> out;
  if (linked("packs")) {
    for (const auto& d : work.packs.downloads) out.push_back({"packs/" + d.name, d.file.size});
    add_patch(work.packs, out);
  }
  if (linked("music"))
    for (const auto& m : work.music) out.push_back({"music/" + m.path, m.file.size});
  if (linked("config"))
    if (auto conf = endpoints_conf_matches(root, work.endpoints_conf))
      out.push_back({"config/endpoints.conf", conf->size()});
  if (linked("client")) add_client(root, work, out);
  return out;
}

// The disks other than the data folder's that its game folders lie on: a
// game folder that is a link to a folder there, or a mount point of one,
// has a device of its own.
std::map<dev_t, LinkedDisk> linked_disks(const fs::path& root) {
  std::map<dev_t, LinkedDisk> disks;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return disks;
  const dev_t own = st.st_dev;
  for (std::string_view name : kGameFolders) {
    const fs::path folder = root / name;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev == own) continue;
    LinkedDisk& disk = disks[st.st_dev];
    if (disk.folders.empty()) disk.folder = folder;
    disk.folders.push_back(name);
  }
  return disks;
}

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t fragment) {
  const std::uint64_t rest = bytes % fragment;
  return rest == 0 ? bytes : sat_add(bytes, fragment - rest);
}

// The store removes what lies at a path before it writes the new file
// there, so only what the path does not already hold is taken.
std::uint64_t room_taken(const fs::path& root, const Placed& file, std::uint64_t fragment) {
  const std::uint64_t held = round_up(regular_file_size(root / file.rel).value_or(0), fragment);
  const std::uint64_t wanted = round_up(file.size, fragment);
  return wanted > held ? wanted - held : 0;
}

bool lies_in(std::string_view rel, const LinkedDisk& disk) {
  const std::string_view top = rel.substr(0, rel.find('/'));
  return std::ranges::find(disk.folders, top) != disk.folders.end();
}

// The room a tree takes on a disk of that fragment: each regular file at its
// size rounded up, each folder and every other entry a fragment.
std::uint64_t tree_room(const fs::path& path, std::uint64_t fragment) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return round_up(static_cast<std::uint64_t>(st.st_size), fragment);
  if (!S_ISDIR(st.st_mode)) return fragment;
  std::uint64_t total = fragment;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    total = sat_add(total, tree_room(it->path(), fragment));
  return total;
}

// One staged file or build and the path below the data folder it goes to.
struct StagedItem {
  std::string rel;
  fs::path staged;
};

// What the staged items take on the disk beyond what their paths hold now,
// and a fragment for each folder the placement makes on the way to them.
std::uint64_t staged_room(const fs::path& root, const std::vector<StagedItem>& items, std::uint64_t fragment) {
  std::uint64_t needed = 0;
  std::set<fs::path> made;
  for (const StagedItem& item : items) {
    const std::uint64_t wanted = tree_room(item.staged, fragment);
    const std::uint64_t held = tree_room(root / item.rel, fragment);
    if (wanted > held) needed = sat_add(needed, wanted - held);
    fs::path folder = root / fs::path(item.rel).parent_path();
    for (; folder.has_relative_path() && folder != root; folder = folder.parent_path()) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 || !made.insert(folder).second) break;
      needed = sat_add(needed, fragment);
    }
  }
  return needed;
}

}  // namespace

expected<std::optional<DiskRoom>, UpdateError> disk_room(const fs::path& path) {
  const std::string& s = path.native();
  if (s.find('\0') != std::string::npos)
    return unexpected(
        UpdateError::from(InstallError::io_error("check free space on", path, IoError::from_errno(EINVAL))));
  struct statvfs v {};
  if (::statvfs(s.c_str(), &v) != 0) {
    const int e = errno;
    if (e == ENOSYS || e == EOPNOTSUPP) return std::optional<DiskRoom>{};
    return unexpected(UpdateError::from(InstallError::io_error("check free space on", path, IoError::from_errno(e))));
  }
  // A driver that counts no blocks at all (fusefat on a disk of 512-byte
  // clusters) knows nothing of the room either, so that is unknown too.
  if (v.f_blocks == 0) return std::optional<DiskRoom>{};
  return std::optional<DiskRoom>(DiskRoom{sat_mul(v.f_bavail, v.f_frsize), std::max<std::uint64_t>(v.f_frsize, 1)});
}

expected<void, UpdateError> check_linked_space(const fs::path& root, const UpdatePlan& plan) {
  const std::map<dev_t, LinkedDisk> disks = linked_disks(root);
  if (disks.empty()) return {};
  const std::vector<Placed> placed = files_placed(root, plan.work, disks);
  for (const auto& entry : disks) {
    const LinkedDisk& disk = entry.second;
    if (std::ranges::none_of(placed, [&](const Placed& file) { return lies_in(file.rel, disk); })) continue;
    const std::optional<DiskRoom> room = OV_TRY(disk_room(disk.folder));
    if (!room) continue;
    std::uint64_t needed = 0;
    for (const Placed& file : placed)
      if (lies_in(file.rel, disk)) needed = sat_add(needed, room_taken(root, file, room->fragment));
    OV_TRY(check_free_space(needed, room->free));
  }
  return {};
}

expected<void, UpdateError> check_staged_space(const fs::path& root, const StagedBuild* build,
                                               const StagedFiles* files) {
  const std::map<dev_t, LinkedDisk> disks = linked_disks(root);
  for (const auto& entry : disks) {
    const LinkedDisk& disk = entry.second;
    std::vector<StagedItem> items;
    if (build) {
      std::string rel = fmt::format("client/{}", build->build());
      if (lies_in(rel, disk)) items.push_back({std::move(rel), build->dir()});
    }
    if (files)
      for (const std::string& rel : files->staged())
        if (lies_in(rel, disk)) items.push_back({rel, join_path(files->dir(), rel)});
    if (items.empty()) continue;
    const std::optional<DiskRoom> room = OV_TRY(disk_room(disk.folder));
    if (!room) continue;
    OV_TRY(check_free_space(staged_room(root, items, room->fragment), room->free));
  }
  return {};
}

bool on_other_disk(const fs::path& root, std::string_view folder) {
  const std::map<dev_t, LinkedDisk> disks = linked_disks(root);
  return std::ranges::any_of(disks, [&](const auto& entry) {
    return std::ranges::find(entry.second.folders, folder) != entry.second.folders.end();
  });
}

}  // namespace ov
