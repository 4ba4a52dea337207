/*
 * Owns one dlopen handle and turns loader failures into errors that name the display system and
 * the file. open() yields the object, find() looks up single names in it, and the last holder
 * closes the handle, after which pointers from find() must not be used.
 */
#include "window/loaded_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace ov {

ov::expected<LoadedLibrary, ShellError> LoadedLibrary::open(std::string_view system, const char* file) {
  // Local: the names stay out of the process's global scope, where they
  // could stand in for another library's.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read before any other dl call, which could replace the message.
    const char* why = ::dlerror();
    return ov::unexpected(ShellError::refused(
        fmt::format("could not load the {} client library {}: {}", system, file, why != nullptr ? why : "no reason")));
  }
  return LoadedLibrary(system, file, handle);
}

LoadedLibrary::LoadedLibrary(std::string_view system, const char* file, void* handle)
    : system_(system), file_(file), handle_(handle) {}

// The source is left with a null handle, so its destructor does not close the library a second
// time.
LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : system_(std::move(other.system_)),
      file_(std::move(other.file_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  // Without this check, self-assignment would close the handle and then keep it.
  if (this == &other) return *this;
  if (handle_ != nullptr) ::dlclose(handle_);
  system_ = std::move(other.system_);
  file_ = std::move(other.file_);
  handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

ov::expected<void*, ShellError> LoadedLibrary::find(const char* name) const {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr)
    return ov::unexpected(ShellError::refused(fmt::format("the {} client library {} has no {}", system_, file_, name)));
  return found;
}

ShellError LoadedLibrary::too_old(const char* name, std::string_view release) const {
  return ShellError::refused(fmt::format("the {} client library {} is too old: it has no {}, which came with {}",
                                         system_, file_, name, release));
}

}  // namespace ov
