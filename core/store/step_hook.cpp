/*
 * Lets every named step succeed, so the shipped hook never interrupts.
 */
#include "store/step_hook.h"

namespace ov {

ov::expected<void, IoError> no_fault_step(std::string_view) { return {}; }

}  // namespace ov
