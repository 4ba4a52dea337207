// The project's result type: std::expected where the standard library has it.
// clang 14 (used only for the libFuzzer builds) cannot compile libstdc++'s
// <expected>, so those builds get a small stand-in with the same surface.
#pragma once
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace ov {
using std::bad_expected_access;
using std::expected;
using std::unexpected;
}  // namespace ov
#else
#include "base/expected_fallback.h"
#endif
