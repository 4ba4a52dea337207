// The update run: carrying out an update plan against the install store,
// from the downloads to the commit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "errors/errors.h"
#include "net/download.h"
#include "store/install_store.h"
#include "update/update_plan.h"

namespace ov {

// NoSpace when more is needed than is free; no figure (a file system that
// cannot say) passes.
expected<void, UpdateError> check_free_space(std::uint64_t needed, std::optional<std::uint64_t> free);

// Carries out the plan; returns the mended client files ("client/N/…").
expected<std::vector<std::string>, UpdateError> run_update(const UpdatePlan& plan, const DownloadClient& client,
                                                           InstallStore& store, ProgressSink& progress);

}  // namespace ov
