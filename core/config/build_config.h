// The compiled-in build settings and the small trust rules built on them:
// canonical base64 of 32 bytes, Ed25519 public keys, key lists and the base
// address of an https host.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/hash.h"
#include "errors/manifest_error.h"

namespace ov {

// How the certificate of one HTTPS host is trusted.
struct HostTrust {
  enum class Kind { Pinned, BuiltInRoots };
  Kind kind = Kind::BuiltInRoots;
  // SHA-256 of the host key's uncompressed P-256 point; all zero unless Pinned.
  Bytes32 pin{};

  static HostTrust pinned(const Bytes32& pin) { return {Kind::Pinned, pin}; }
  static HostTrust built_in_roots() { return {}; }
  bool is_pinned() const { return kind == Kind::Pinned; }

  // Same variant, and for Pinned the same 32 bytes.
  bool operator==(const HostTrust& other) const {
    if (kind != other.kind) return false;
    return kind != Kind::Pinned || pin == other.pin;
  }
};

enum class KeySet { Test, Public };
// "test" or "public".
std::string_view key_set_name(KeySet set);

// An Ed25519 public key that decodes to a curve point of more than small
// order. Only verifying_key_from_bytes makes one, so holding a PublicKey means
// the point check has passed; the bytes are what libsodium's verifier takes.
class PublicKey {
 public:
  const Bytes32& bytes() const { return bytes_; }
  bool operator==(const PublicKey& other) const { return bytes_ == other.bytes_; }

 private:
  explicit PublicKey(const Bytes32& b) : bytes_(b) {}
  friend std::optional<PublicKey> verifying_key_from_bytes(const Bytes32& bytes);
  Bytes32 bytes_;
};

struct BuildConfig {
  std::string bootstrap_url;  // without trailing '/'
  std::string pin;            // as configured
  KeySet key_set = KeySet::Test;
  std::string public_keys;              // as configured
  std::vector<PublicKey> signing_keys;  // in text order, duplicates kept, never empty
  std::uint64_t min_sequence = 0;
  HostTrust trust;  // always Pinned with the decoded pin

  bool operator==(const BuildConfig&) const = default;
};

struct BuildSettingError {
  enum class Kind { Missing, Unusable, Message };
  Kind kind = Kind::Missing;
  std::string setting;  // Missing, Unusable: "OVCLIENT_…"
  std::string message;  // Unusable, Message

  static BuildSettingError missing(std::string setting) { return {Kind::Missing, std::move(setting), {}}; }
  static BuildSettingError unusable(std::string setting, std::string message) {
    return {Kind::Unusable, std::move(setting), std::move(message)};
  }
  static BuildSettingError message_only(std::string message) { return {Kind::Message, {}, std::move(message)}; }

  std::string text() const;
  bool operator==(const BuildSettingError&) const = default;
};

// The raw settings as the build gives them; absent when the build left one out.
struct BuildSettings {
  std::optional<std::string> bootstrap_url;  // OVCLIENT_BOOTSTRAP_URL
  std::optional<std::string> pin;            // OVCLIENT_PIN
  std::optional<std::string> key_set;        // OVCLIENT_KEY_SET
  std::optional<std::string> public_keys;    // OVCLIENT_PUBLIC_KEYS
  std::optional<std::string> min_sequence;   // OVCLIENT_MIN_SEQUENCE
  bool tester = false;                       // the tester build switch
};

// What this executable was built with.
BuildSettings compiled_build_settings();
bool tester_build();

// Checks the compiled-in settings (no files, no environment, no network).
ov::expected<BuildConfig, BuildSettingError> load_build_config();
ov::expected<BuildConfig, BuildSettingError> load_build_config(const BuildSettings& settings);

// 32 bytes when the text is exactly their canonical standard base64 (44 characters).
std::optional<Bytes32> decode_base64_32(std::string_view text);

// A key only when the bytes are a canonical compressed Edwards25519 point
// whose order is not small (mixed-order points are accepted).
std::optional<PublicKey> verifying_key_from_bytes(const Bytes32& bytes);

// Keys separated by commas and/or Unicode white space; a Malformed
// ManifestError: "invalid base64 key", "invalid public key" or "the key set is empty".
ov::expected<std::vector<PublicKey>, ManifestError> parse_public_keys(std::string_view text);

// The text without trailing '/' when it is an https URL with a host and
// without credentials, query or fragment; else the failure message.
ov::expected<std::string, std::string> check_https_base_url(std::string_view text);

}  // namespace ov
