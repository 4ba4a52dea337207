// Why a release manifest, or a value checked by the manifest's rules, was refused.
#pragma once
#include <string>

namespace ov {

struct ManifestError {
  enum class Kind { BadSignature, OlderThanAccepted, UnsupportedSchema, Malformed };
  Kind kind = Kind::BadSignature;
  std::string message;  // Malformed only

  static ManifestError bad_signature() { return {Kind::BadSignature, {}}; }
  static ManifestError older_than_accepted() { return {Kind::OlderThanAccepted, {}}; }
  static ManifestError unsupported_schema() { return {Kind::UnsupportedSchema, {}}; }
  static ManifestError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }

  std::string text() const;
  bool operator==(const ManifestError&) const = default;
};

}  // namespace ov
