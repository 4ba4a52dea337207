// Putting a release's content into the staged files: whole files, music,
// and the patch index with its patch packs.
#pragma once
#include <filesystem>

#include "base/expected.h"
#include "errors/errors.h"
#include "store/staging.h"
#include "update/update_plan.h"

namespace ov {

expected<void, UpdateError> apply_assets(const std::filesystem::path& root, const UpdatePlan& plan,
                                         StagedFiles& staged);

}  // namespace ov
