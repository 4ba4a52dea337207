/*
 * Turns the reason a manifest was refused into display text; Malformed alone adds its message, and
 * a value outside the enum gives an empty string.
 */
#include "errors/manifest_error.h"

#include <fmt/format.h>

namespace ov {

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::BadSignature:
      return "manifest signature is not valid";
    case Kind::OlderThanAccepted:
      return "manifest is older than the one last accepted";
    case Kind::UnsupportedSchema:
      return "manifest schema is not supported";
    case Kind::Malformed:
      return fmt::format("manifest is malformed: {}", message);
  }
  return {};
}

}  // namespace ov
