/*
 * Words the runtime's errors: text() puts an opening chosen by kind before the bare detail.
 */
#include "appimage/runtime_error.h"

#include <cstring>

namespace ov::appimage {

std::string RuntimeError::text() const {
  switch (kind) {
    case Kind::BadImage:
      return "the image is damaged: " + detail;
    case Kind::NoFuse:
      return "cannot mount the image: " + detail;
    case Kind::MountRefused:
      return "the image's mount was refused: " + detail;
    case Kind::Usage:
    case Kind::System:
      return detail;
    case Kind::Stopped:
      return "stopped before AppRun started: " + detail;
  }
  // Reached only if kind holds no named value.
  return detail;
}

std::unexpected<RuntimeError> fail_errno(std::string what, int err) {
  // ENOENT with "open x" gives "open x: No such file or directory", which text() returns
  // unchanged.
  return fail(RuntimeError::Kind::System, std::move(what) + ": " + std::strerror(err));
}

}  // namespace ov::appimage
