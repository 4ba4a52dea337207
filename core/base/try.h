// Error propagation in one line, so a function's real steps show:
//
//   UniqueFd fd = OV_TRY(open_fd(path.c_str(), O_RDONLY));
//   auto names = OV_TRY_AS(list_folder(dir), UpdateError::from);
//
// OV_TRY returns the callee's error from the enclosing function as it is;
// OV_TRY_AS passes it through a conversion first. Both yield the value (or
// nothing, for expected<void, E>). They are statement expressions, which g++
// and clang both accept.
#pragma once
#include <type_traits>
#include <utility>

#include "base/expected.h"

namespace ov::try_detail {

template <typename R>
decltype(auto) take_value(R&& result) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*result));
  }
}

}  // namespace ov::try_detail

#define OV_TRY(expr)                                                                 \
  ({                                                                                 \
    auto ov_try_result_ = (expr);                                                    \
    if (!ov_try_result_) return ::ov::unexpected(std::move(ov_try_result_).error()); \
    ::ov::try_detail::take_value(std::move(ov_try_result_));                         \
  })

#define OV_TRY_AS(expr, convert)                                                                \
  ({                                                                                            \
    auto ov_try_result_ = (expr);                                                               \
    if (!ov_try_result_) return ::ov::unexpected((convert)(std::move(ov_try_result_).error())); \
    ::ov::try_detail::take_value(std::move(ov_try_result_));                                    \
  })
