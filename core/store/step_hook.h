// The observer of the named steps: every change to the install passes through
// it before it counts as done, so tests can watch or fail any step.
#pragma once
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

// Observes every named step; an error fails the operation at that point.
class StepHook {
 public:
  virtual ~StepHook() = default;
  virtual ov::expected<void, IoError> step(std::string_view name) = 0;
};

ov::expected<void, IoError> no_fault_step(std::string_view name);

// The shipped hook: every step passes.
class NoFaultHook final : public StepHook {
 public:
  ov::expected<void, IoError> step(std::string_view name) override { return no_fault_step(name); }
};

}  // namespace ov
