// A flag that several threads share: the closing, uninstalling and art-stop
// flags. Set with sequentially consistent stores, so a command sent after
// the store never overtakes it. An empty pointer means "no flag".
#pragma once
#include <atomic>
#include <memory>

namespace ov {

// The same type the download client takes as its cancel flag (download.h
// declares it identically, with make_flag()).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Reads a flag that may be absent (absent reads as false).
inline bool flag_is_set(const SharedFlag& flag) { return flag && flag->load(); }

}  // namespace ov
