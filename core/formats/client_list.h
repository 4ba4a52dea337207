// The client file list ".client-files.json" that every build folder carries:
// each member file of the build's archive with its digest, size and
// executable state, and the comparison of a build folder against it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/path.h"
#include "errors/errors.h"

namespace ov {

inline constexpr std::string_view kClientListName = ".client-files.json";

struct ListedFile {
  std::string sha256;  // 64 lowercase hex characters
  std::uint64_t size = 0;
  bool executable = false;
  bool operator==(const ListedFile&) const = default;
};

using ListedFiles = std::map<std::string, ListedFile>;  // ordered byte by byte

struct ClientList {
  std::string archive_sha256;
  ListedFiles files;
  bool operator==(const ClientList&) const = default;
};

// Compact JSON, files in key order.
ov::expected<std::string, UpdateError> encode_client_list(const ClientList& list);
// None when the file is missing, unreadable or refused.
std::optional<ClientList> read_client_list(const Path& build_folder);
std::optional<ClientList> parse_client_list(std::string_view text);
bool file_lists_equal(const ListedFiles& a, const ListedFiles& b);

// Paths of the list whose file in the build folder is not a regular file of
// the listed size and digest, or is listed as executable and has no execute
// bit (a file listed as not executable counts whatever its mode). Size and
// mode are compared before any hashing.
std::set<std::string> find_differing_files(const Path& build_folder, const ClientList& list,
                                           const std::function<void(std::uint64_t)>& progress);

}  // namespace ov
