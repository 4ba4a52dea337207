// What a repair does with the client build, and its hashing progress.
#pragma once
#include <chrono>
#include <cstdint>

#include "manifest/manifest.h"
#include "net/download.h"
#include "store/install_store.h"
#include "update/file_helpers.h"
#include "update/update_plan.h"

namespace ov {

struct RepairProgress {
  ProgressSink* sink = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void add_repair_progress(RepairProgress& progress, std::uint64_t bytes);
void progress_callback(RepairProgress& progress, std::uint64_t bytes);
// The hashing observer handed to every hashing step of a repair.
inline ByteProgress repair_observer(RepairProgress& progress) {
  return [&progress](std::uint64_t n) { progress_callback(progress, n); };
}

// Never fails: any trouble with the build's file list gives MendAll.
// `examined_files` grows by the number of listed files that are compared.
ClientAction plan_repair(std::uint32_t target_build, const FileRef& archive, const InstallStore& store,
                         RepairProgress& progress, std::uint64_t& examined_files);

}  // namespace ov
