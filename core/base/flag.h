// A flag that several threads share: the closing, uninstalling and art-stop
// flags. Set with sequentially consistent stores, so a command sent after
// the store never overtakes it. An empty pointer means "no flag".
#pragma once
#include <atomic>
#include <memory>

namespace ov {

// Also the download client's cancel flag (net/download.h makes new ones).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Reads a flag that may be absent (absent reads as false).
inline bool flag_is_set(const SharedFlag& flag) { return flag && flag->load(); }

}  // namespace ov
