// The runtime's one error value. Its text is the single line the runtime
// prints on standard error before it ends with status 1; its kind tells the
// start whether running from an extracted copy is still worth a try (a
// machine that cannot mount) or not (an image that cannot be read).
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace ov::appimage {

struct RuntimeError {
  enum class Kind {
    BadImage,      // cut short, no squashfs, unreadable tables, no AppRun, a name or link that would escape
    NoFuse,        // nothing to mount with: no /dev/fuse, or no fusermount for a user
    MountRefused,  // a mount was tried and refused
    Usage,         // an --appimage- option this runtime does not know, or given wrongly
    System,        // a call the runtime needs failed: a folder, a process, a write
    Stopped,       // SIGINT, SIGTERM or SIGHUP came before AppRun started; the runtime ends by it
  };
  Kind kind = Kind::System;
  std::string detail;

  // "the image is damaged: it is cut short …", "cannot mount the image: …", …
  std::string text() const;
  bool operator==(const RuntimeError&) const = default;
};

template <typename T>
using Result = std::expected<T, RuntimeError>;

inline std::unexpected<RuntimeError> fail(RuntimeError::Kind kind, std::string detail) {
  return std::unexpected(RuntimeError{kind, std::move(detail)});
}

// "<what>: <the system's text for err>", as a System error.
std::unexpected<RuntimeError> fail_errno(std::string what, int err);

}  // namespace ov::appimage
