// What a running launcher's relay got from the single-instance listener, in
// words, so that a failing test shows it: "come forward", "come forward
// with TOKEN", "nothing" (within the wait) or "closed".
//
// Header-only, like bounded_wait.h.
#pragma once

#include <string>
#include <variant>

#include "launch/instance.h"

namespace ov::test {

inline std::string seen(const std::variant<ComeForward, TimedOut, Closed>& got) {
  if (std::holds_alternative<TimedOut>(got)) return "nothing";
  if (std::holds_alternative<Closed>(got)) return "closed";
  const auto& token = std::get<ComeForward>(got).activation_token;
  return token ? "come forward with " + *token : "come forward";
}

}  // namespace ov::test
