#include "window/display_libraries.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov {
namespace {

bool same_driver(std::string_view listed, std::string_view driver) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(listed, driver, {}, lower);
}

std::vector<std::string_view> names_in(std::string_view drivers) {
  std::vector<std::string_view> names;
  for (;;) {
    const std::size_t comma = drivers.find(',');
    names.push_back(drivers.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    drivers.remove_prefix(comma + 1);
  }
}

// The files of `need` that cannot be opened.
std::vector<const char*> missing_files(const DriverLibraries& need, const std::function<bool(const char*)>& opens) {
  std::vector<const char*> missing;
  for (const char* file : need.files)
    if (!opens(file)) missing.push_back(file);
  return missing;
}

}  // namespace

bool lists_driver(std::string_view drivers, std::string_view driver) {
  return std::ranges::any_of(names_in(drivers), [&](std::string_view name) { return same_driver(name, driver); });
}

DriverChoice drivers_with_their_libraries(std::string_view drivers, std::span<const std::string_view> every_driver,
                                          std::span<const DriverLibraries> needs,
                                          const std::function<bool(const char*)>& opens) {
  std::vector<std::string_view> names =
      drivers.empty() ? std::vector(every_driver.begin(), every_driver.end()) : names_in(drivers);
  std::vector<std::string> reasons;
  for (const DriverLibraries& need : needs) {
    const auto is_it = [&](std::string_view name) { return same_driver(name, need.driver); };
    if (std::ranges::none_of(names, is_it)) continue;
    const std::vector<const char*> missing = missing_files(need, opens);
    if (missing.empty()) continue;
    reasons.push_back(
        fmt::format("{}: {} {} missing", need.driver, fmt::join(missing, ", "), missing.size() == 1 ? "is" : "are"));
    std::erase_if(names, is_it);
  }
  // Untouched, the list stays exactly as asked for: an empty one keeps
  // meaning SDL's own order.
  if (reasons.empty()) return {std::string(drivers), {}};
  return {fmt::format("{}", fmt::join(names, ",")), fmt::format("{}", fmt::join(reasons, "; "))};
}

}  // namespace ov
