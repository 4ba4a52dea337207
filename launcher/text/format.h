// The window's value texts: placeholders filled into table texts, byte
// counts and durations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/language.h"

namespace ov {

// The template cut at every "{}", joined with the arguments in order. "{}"
// left over when the arguments run out become empty; surplus arguments are
// ignored. No other brace syntax means anything.
std::string fill_placeholders(std::string_view template_text, std::span<const std::string_view> arguments);
std::string fill_placeholders(std::string_view template_text, std::initializer_list<std::string_view> arguments);

// A byte count with the first of GB (10^9), MB (10^6), KB (10^3) and B whose
// size is not above it, chosen before rounding: one decimal for GB below 100,
// none otherwise, a decimal comma in Portuguese. 1240000000 is "1.2 GB"
// ("1,2 GB"), 999999999 is "1000 MB", 0 is "0 B".
std::string format_bytes(std::uint64_t bytes, Language language);

// Seconds as the progress line shows them, the same in both languages:
// "7 s" below a minute, then whole minutes rounded up ("3 min"), then hours
// ("1 h 5 min", "2 h").
std::string format_duration(std::uint64_t seconds);

}  // namespace ov
