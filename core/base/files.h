// File and folder helpers shared by every area.
#pragma once

#include <filesystem>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

// Creates the folder and its missing parents with mode 0o700 and tightens
// an existing folder that lets its group or others in to 0o700.
ov::expected<void, IoError> create_private_dir(const std::filesystem::path& path);

}  // namespace ov
