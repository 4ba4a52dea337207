// Small on-disk fixtures for install store tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace ov::test {

using Path = std::filesystem::path;

std::uint32_t file_mode(const Path& path);  // permission bits, links not followed

// root/client/<n> with the given files (relative path -> content) and,
// when complete, its ".complete" marker.
void make_build(const Path& root, std::uint32_t n, const std::map<std::string, std::string>& files,
                bool complete = true);

// Every regular file below client, packs, music and config, by relative
// path, with its content: what the game sees of the install.
std::map<std::string, std::string> game_files(const Path& root);
// Every entry below the folder at any depth, relative, folders ending "/".
std::vector<std::string> tree(const Path& folder);

void copy_tree(const Path& from, const Path& to);

}  // namespace ov::test
