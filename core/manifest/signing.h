// Acceptance of a release manifest: its detached Ed25519 signature (by a
// compiled-in key or by a key brought in through the manifest's own
// rotation chain), its schema, the sequence floor and every field rule.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "config/build_config.h"
#include "errors/manifest_error.h"
#include "manifest/manifest.h"

namespace ov {

// Largest "manifest.json" accepted, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
// At most this many key rotations are read from one manifest.
inline constexpr std::size_t kMaxRotations = 8;
// The release tooling that signs rotations uses the same label.
inline constexpr std::string_view kRotationContext = "ovclient key rotation v1";
static_assert(kRotationContext.size() == 24);

using Signature = std::array<std::uint8_t, 64>;

// The 57 signed bytes of a rotation: label, one zero byte, the new key.
std::array<std::uint8_t, 57> rotation_message(std::span<const std::uint8_t, 32> new_key);

// Strict Ed25519: S below the group order, R and the key not of small
// order, no cofactor. `key` is the key's 32 encoded bytes.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, 64> signature);

// True when one of the keys, tried in order, accepts the signature.
bool any_key_verifies(std::span<const PublicKey> keys, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature);

// Canonical base64 of 32 bytes that is an acceptable Ed25519 key.
std::optional<PublicKey> decode_public_key(std::string_view text);
// Canonical base64 of exactly 64 bytes (88 characters).
std::optional<Signature> decode_signature(std::string_view text);

// Form only: at most 8 rotations, each with decodable keys and signature.
ov::expected<void, ManifestError> validate_rotations(const std::vector<Rotation>& rotations);

// The manifest as served and its 64 signature bytes, the compiled-in keys
// and the lowest sequence still accepted. Nothing of the content is
// reported before the signature is trusted.
ov::expected<RawManifest, ManifestError> verify_manifest(std::string_view manifest, std::string_view signature,
                                                         std::span<const PublicKey> base_keys, std::uint64_t floor);

}  // namespace ov
