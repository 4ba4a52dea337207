// The repair: unlike the check it trusts none of the install's records. It
// hashes every installed pack file, keeps only the blobs that verify, lets
// the planners re-plan whatever is missing or damaged, checks the music and
// the client build file by file, downloads and commits the result, and logs
// one summary line. One "repairing" progress bar covers the checking and the
// downloading.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ov {

class Engine;

// What the repair found: everything bad, missing, replaced or swept, and how
// many files it examined.
struct RepairReport {
  std::vector<std::string> paths;
  std::uint64_t checked = 0;
};

// The Repair command. Every outcome is logged and published.
void run_repair(Engine& engine);

}  // namespace ov
