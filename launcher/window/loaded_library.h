// A display system's client library, opened at run time the way SDL opens
// it, so that the launcher starts on a machine that lacks it and only a
// window on that display system fails. The file that loads a library keeps
// one table of the functions it calls, filled through take() in one place,
// so no call site ever sees a null pointer.
//
// Main thread only: the loader's error text is the thread's last one.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "window/shell.h"

namespace ov {

class LoadedLibrary {
 public:
  // Opens `file` with every symbol bound now, so that a library that lacks
  // one of its own dependencies fails here rather than in the middle of a
  // call. `system` names the display system in the errors ("X11").
  static ov::expected<LoadedLibrary, ShellError> open(std::string_view system, const char* file);

  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  // The library stays mapped while anything else in the process (SDL) has
  // it open.
  ~LoadedLibrary();

  // The exported function or object `name`, as the slot's type: the slot's
  // declaration is the one place its type is written.
  template <typename T>
  ov::expected<void, ShellError> take(T*& slot, const char* name) const {
    auto found = find(name);
    if (!found) return ov::unexpected(found.error());
    slot = reinterpret_cast<T*>(*found);
    return {};
  }
  // As take(), for a name that came with a later release (`release`, as
  // "libX11 1.7") than the library's first: a library without it is too
  // old, and the error says so rather than that something is missing.
  template <typename T>
  ov::expected<void, ShellError> take_since(T*& slot, const char* name, std::string_view release) const {
    if (auto taken = take(slot, name); !taken) return ov::unexpected(too_old(name, release));
    return {};
  }

 private:
  LoadedLibrary(std::string_view system, const char* file, void* handle);
  ov::expected<void*, ShellError> find(const char* name) const;
  ShellError too_old(const char* name, std::string_view release) const;

  std::string system_;
  std::string file_;
  void* handle_ = nullptr;
};

}  // namespace ov
