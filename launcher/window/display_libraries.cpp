#include "window/display_libraries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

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

bool named(const char* value) { return value != nullptr && *value != '\0'; }

// "a", "a, and b", "a, b, and c".
std::string listed(const std::vector<std::string>& parts) {
  if (parts.size() < 2) return parts.empty() ? std::string() : parts.front();
  return fmt::format("{}, and {}", fmt::join(parts.begin(), parts.end() - 1, ", "), parts.back());
}

// The files of the driver's libraries that cannot be opened, in words
// ("libxkbcommon.so.0 is missing"); none when every one opens.
std::optional<std::string> missing_libraries(std::string_view driver, std::span<const DriverLibraries> needs,
                                             const std::function<bool(const char*)>& opens) {
  const auto need = std::ranges::find(needs, driver, &DriverLibraries::driver);
  if (need == needs.end()) return std::nullopt;
  std::vector<const char*> missing;
  for (const char* file : need->files)
    if (!opens(file)) missing.push_back(file);
  if (missing.empty()) return std::nullopt;
  return fmt::format("{} {} missing", fmt::join(missing, ", "), missing.size() == 1 ? "is" : "are");
}

// SDL's words, when they say more than that the driver failed.
std::optional<std::string> telling(std::string_view driver, const std::optional<std::string>& words) {
  if (!words || words->empty() || *words == fmt::format("{} not available", driver)) return std::nullopt;
  return words;
}

// Where libwayland-client connects, found the way it finds it: the display
// to name to the probes, or why there is no Wayland display to try.
ov::expected<std::string, std::string> wayland_display_of(const DisplayNames& names,
                                                          const std::function<bool(const std::string&)>& is_socket) {
  if (named(names.wayland_socket)) return std::string();
  const bool runtime_set = named(names.runtime_dir);
  // The library refuses a folder that is not absolute, as it refuses none.
  const bool runtime_usable = runtime_set && names.runtime_dir[0] == '/';
  const char* runtime_fault = runtime_set ? "XDG_RUNTIME_DIR is not an absolute path" : "XDG_RUNTIME_DIR is not set";
  if (named(names.wayland)) {
    const std::string display = names.wayland;
    if (display.front() != '/' && !runtime_usable)
      return ov::unexpected(fmt::format("no Wayland display at {} ({})", display, runtime_fault));
    return display;
  }
  if (!runtime_set) return ov::unexpected("no Wayland display (neither WAYLAND_DISPLAY nor XDG_RUNTIME_DIR is set)");
  if (!runtime_usable)
    return ov::unexpected(fmt::format("no Wayland display (WAYLAND_DISPLAY is not set, and {})", runtime_fault));
  std::string runtime = names.runtime_dir;
  if (!runtime.ends_with('/')) runtime += '/';
  if (!is_socket(runtime + "wayland-0"))
    return ov::unexpected(
        fmt::format("no Wayland display (WAYLAND_DISPLAY is not set, and {} has no wayland-0)", names.runtime_dir));
  return std::string("wayland-0");
}

// Why a driver opened no display.
struct Failure {
  std::string reason;
  // Its display was named (or there) and failed, rather than never named:
  // worth a word even when a later driver opens one.
  bool named = true;
};

// Why the driver opened no display; none when SDL took it.
std::optional<Failure> try_display_system(std::string_view driver, std::span<const DriverLibraries> needs,
                                          const DisplayNames& names, const DisplayProbes& probes) {
  std::string display;
  std::string it;  // the display as the reasons name it
  if (driver == "x11") {
    if (!named(names.x11)) return Failure{"no X11 display (DISPLAY is not set)", false};
    display = names.x11;
    it = fmt::format("the X11 display {}", display);
  } else {
    auto found = wayland_display_of(names, probes.is_socket);
    if (!found) return Failure{found.error(), named(names.wayland)};
    display = *found;
    it = display.empty() ? "the Wayland connection in WAYLAND_SOCKET" : fmt::format("the Wayland display {}", display);
  }
  if (auto missing = missing_libraries(driver, needs, probes.opens))
    return Failure{fmt::format("{} cannot be used: {}", it, *missing)};
  if (auto why = probes.unusable(driver, display)) return Failure{fmt::format("{} cannot be used: {}", it, *why)};
  const std::optional<std::string> refused = probes.start(driver);
  if (!refused) return std::nullopt;
  const auto words = telling(driver, refused);
  // Nothing was said against X11's display before SDL tried it: most often
  // no server answers there.
  if (driver == "x11")
    return Failure{words ? fmt::format("no X11 display at {} ({})", display, *words)
                         : fmt::format("no X11 display at {}", display)};
  return Failure{fmt::format("{} cannot be used: {}", it, words.value_or("SDL could not open it"))};
}

}  // namespace

DisplayNames DisplayNames::from_environment() {
  return {std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("WAYLAND_SOCKET"),
          std::getenv("XDG_RUNTIME_DIR")};
}

ov::expected<OpenedDisplay, std::string> open_first_display(std::string_view drivers,
                                                            std::span<const std::string_view> every_driver,
                                                            std::span<const DriverLibraries> needs,
                                                            const DisplayNames& names, const DisplayProbes& probes) {
  const std::vector<std::string_view> list =
      drivers.empty() ? std::vector(every_driver.begin(), every_driver.end()) : names_in(drivers);
  std::vector<std::string_view> tried;
  std::vector<std::string> reasons;
  std::vector<std::string> named_failures;
  for (const std::string_view listed_driver : list) {
    if (listed_driver.empty()) continue;
    if (std::ranges::any_of(tried, [&](std::string_view t) { return same_driver(listed_driver, t); })) continue;
    tried.push_back(listed_driver);
    std::optional<Failure> failed;
    if (same_driver(listed_driver, "x11") || same_driver(listed_driver, "wayland")) {
      failed = try_display_system(same_driver(listed_driver, "x11") ? "x11" : "wayland", needs, names, probes);
    } else if (auto refused = probes.start(listed_driver)) {
      failed = Failure{fmt::format("{}: {}", listed_driver, telling(listed_driver, refused).value_or("not available"))};
    }
    if (!failed) return OpenedDisplay{std::string(listed_driver), listed(named_failures)};
    if (failed->named) named_failures.push_back(failed->reason);
    reasons.push_back(std::move(failed->reason));
  }
  if (reasons.empty()) return ov::unexpected(fmt::format("SDL has no video driver in \"{}\"", drivers));
  return ov::unexpected(listed(reasons));
}

}  // namespace ov
