// Error propagation in one line, as the launcher's OV_TRY does (the runtime
// links nothing of the launcher's, so it has its own):
//
//   Fd fd = AI_TRY(open_file(path, O_RDONLY));
//
// It returns the callee's error from the enclosing function as it is and
// yields the value (or nothing, for Result<void>); a statement expression,
// which g++ and clang both accept.
#pragma once
#include <type_traits>
#include <utility>

#include "appimage/runtime_error.h"

namespace ov::appimage::try_detail {

template <typename R>
decltype(auto) take_value(R&& result) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*result));
  }
}

}  // namespace ov::appimage::try_detail

#define AI_TRY(expr)                                                                \
  ({                                                                                \
    auto ai_try_result_ = (expr);                                                   \
    if (!ai_try_result_) return std::unexpected(std::move(ai_try_result_).error()); \
    ::ov::appimage::try_detail::take_value(std::move(ai_try_result_));              \
  })
