/*
 * Decides whether a served manifest is accepted and hands back its parsed record. verify_manifest
 * first looks for a key that vouches for the exact bytes: the base keys, then the keys reached
 * through the rotations the document carries. After that come the schema, the full parse, the
 * sequence floor and check_fields, and a failure at one step ends the call with its own refusal.
 * Until a key has verified the bytes, the refusal is a plain bad_signature. No state is kept
 * between calls apart from the one-time libsodium start in sodium_ready.
 */
#include "manifest/signing.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/text.h"
#include "manifest/rules.h"

namespace ov {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool sodium_ready() {
  // The function-local static runs sodium_init once, even with several threads. Its result of 1
  // for a library already started also counts as ready, and a failure is remembered for the life
  // of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The keys that vouch for a manifest signed by none of the base keys: those
// brought in by the rotation chain, in the order they were accepted.
std::vector<PublicKey> rotated_keys(const std::vector<Rotation>& rotations, std::span<const PublicKey> base_keys) {
  std::vector<PublicKey> trusted(base_keys.begin(), base_keys.end());
  const std::size_t first_rotated = trusted.size();
  // One pass in list order: an entry whose signer is accepted later in the list is skipped and not
  // revisited.
  for (const auto& rot : rotations) {
    const auto signer = decode_public_key(rot.signer);
    const auto new_key = signer ? decode_public_key(rot.new_key) : std::nullopt;
    const auto signature = new_key ? decode_signature(rot.signature) : std::nullopt;
    // Empty if any of the three decodes failed, since each one runs after the one before it
    // succeeded.
    if (!signature) continue;
    const auto known = std::find(trusted.begin(), trusted.end(), *signer);
    if (known == trusted.end()) continue;
    const auto message = rotation_message(new_key->bytes());
    if (!ed25519_verify_strict(known->bytes(), message, *signature)) continue;
    // This may reallocate trusted, so known must not be used after it.
    trusted.push_back(*new_key);
  }
  return {trusted.begin() + static_cast<std::ptrdiff_t>(first_rotated), trusted.end()};
}

ov::unexpected<ManifestError> malformed(std::string message) {
  return ov::unexpected(ManifestError::malformed(std::move(message)));
}

// The field rules, in the order a manifest is judged.
ov::expected<void, ManifestError> check_fields(const RawManifest& m) {
  if (m.min_build > m.build) return malformed("min_build is above build");
  bool version_ok = !m.display_version.empty() && m.display_version.size() <= 64;
  // The loop header has no step because next_scalar moves i past each character; the loop ends at
  // the first control character.
  for (std::size_t i = 0; version_ok && i < m.display_version.size();)
    version_ok = !is_control(next_scalar(m.display_version, i));
  if (!version_ok) return malformed("display_version is invalid");
  // A failed check is returned as it stands, so the first fault met is the one reported, client
  // before launcher.
  for (const auto& [name, files] : m.platforms) {
    if (auto ok = check_platform_name(name); !ok) return ok;
    if (auto ok = check_file_ref(files.client); !ok) return ok;
    if (auto ok = check_file_ref(files.launcher); !ok) return ok;
  }
  if (auto ok = validate_assets(m.assets); !ok) return ok;
  if (m.status)
    if (auto ok = validate_status_message(m.status->message); !ok) return ok;
  if (auto ok = validate_endpoints(m.endpoints); !ok) return ok;
  if (m.art)
    if (auto ok = check_file_ref(*m.art); !ok) return ok;
  if (m.mirrors.size() > 16) return malformed("mirrors is longer than the limit");
  for (const auto& mirror : m.mirrors)
    if (auto ok = prefix_mirrors_error(check_dir_url(mirror)); !ok) return ok;
  if (m.moved_to)
    if (auto ok = prefix_moved_to_error(check_dir_url(*m.moved_to)); !ok) return ok;
  if (auto ok = check_pin_field(m.host_pin, "host_pin"); !ok) return ok;
  if (m.discord_url)
    if (auto ok = prefix_discord_url_error(check_https_url(*m.discord_url)); !ok) return ok;
  return validate_rotations(m.keys.rotations);
}

}  // namespace

std::array<std::uint8_t, 57> rotation_message(std::span<const std::uint8_t, 32> new_key) {
  std::array<std::uint8_t, 57> message{};
  // Offsets in the result: label at 0 to 23, zero byte at 24, key at 25 to 56.
  std::memcpy(message.data(), kRotationContext.data(), kRotationContext.size());
  message[kRotationContext.size()] = 0;
  std::memcpy(message.data() + kRotationContext.size() + 1, new_key.data(), new_key.size());
  return message;
}

bool ed25519_verify_strict(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, 64> signature) {
  // Without a working library every signature counts as refused.
  if (!sodium_ready()) return false;
  // libsodium's verifier is the strict one: canonical S, R and the key
  // refused when of small order, and no cofactor in the equation.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool any_key_verifies(std::span<const PublicKey> keys, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature) {
  for (const auto& key : keys)
    if (ed25519_verify_strict(key.bytes(), message, signature)) return true;
  return false;
}

std::optional<PublicKey> decode_public_key(std::string_view text) {
  const auto bytes = decode_base64_32(text);
  if (!bytes) return std::nullopt;
  return verifying_key_from_bytes(*bytes);
}

std::optional<Signature> decode_signature(std::string_view text) {
  const auto bytes = base64_decode_canonical(text);
  // The size check keeps the 64-byte copy below within the decoded bytes.
  if (!bytes || bytes->size() != 64) return std::nullopt;
  Signature out;
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

ov::expected<void, ManifestError> validate_rotations(const std::vector<Rotation>& rotations) {
  if (rotations.size() > kMaxRotations) return malformed("keys.rotations is longer than the limit");
  // The signer need not be a known key and the signature is not verified here, so a base-signed
  // manifest may carry a rotation that proves nothing.
  for (const auto& rot : rotations)
    if (!decode_public_key(rot.new_key) || !decode_public_key(rot.signer) || !decode_signature(rot.signature))
      return malformed("keys.rotations holds an invalid key or signature");
  return {};
}

ov::expected<RawManifest, ManifestError> verify_manifest(std::string_view manifest, std::string_view signature,
                                                         std::span<const PublicKey> base_keys, std::uint64_t floor) {
  if (manifest.size() > kMaxManifestBytes) return ov::unexpected(ManifestError::bad_signature());
  // The fixed-size span below is built from a bare pointer, so the length has to be settled first.
  if (signature.size() != 64) return ov::unexpected(ManifestError::bad_signature());
  const auto bytes = as_bytes(manifest);
  const std::span<const std::uint8_t, 64> sig(as_bytes(signature).data(), 64);
  if (!any_key_verifies(base_keys, bytes, sig)) {
    // Nothing read here may be reported: the document is not trusted yet.
    const auto unverified = parse_manifest_keys(manifest);
    // The limit caps the decoding and verifying that an unproven document can cause.
    if (!unverified || unverified->rotations.size() > kMaxRotations)
      return ov::unexpected(ManifestError::bad_signature());
    const auto rotated = rotated_keys(unverified->rotations, base_keys);
    if (!any_key_verifies(rotated, bytes, sig)) return ov::unexpected(ManifestError::bad_signature());
  }
  // Read ahead of the full parse, so a schema 2 document with other fields is reported as
  // unsupported, not as malformed.
  const auto schema = parse_manifest_head(manifest);
  if (!schema) return malformed(schema.error().message);
  if (*schema != 1) return ov::unexpected(ManifestError::unsupported_schema());
  auto m = parse_raw_manifest(manifest);
  if (!m) return malformed(m.error().message);
  // A sequence equal to the floor passes: with floor 10, 10 is accepted and 9 is refused.
  if (m->sequence < floor) return ov::unexpected(ManifestError::older_than_accepted());
  if (auto ok = check_fields(*m); !ok) return ov::unexpected(ok.error());
  return std::move(*m);
}

}  // namespace ov
