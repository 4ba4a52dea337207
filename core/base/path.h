// The one spelling of a file-system path in the launcher.
#pragma once
#include <filesystem>

namespace ov {

using Path = std::filesystem::path;

}  // namespace ov
