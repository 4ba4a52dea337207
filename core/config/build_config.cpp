/*
 * Turns settings compiled in as macros into a checked configuration, or into an error that says
 * what stopped it. The defined macros are first copied into optional strings, then checked in a
 * fixed order that ends at the first problem. The key parser takes only canonical base64 and
 * canonical curve points, so a key has a single accepted spelling. The only lasting state is the
 * one-time start of libsodium.
 */
#include "config/build_config.h"

#include <fmt/format.h>
#include <sodium.h>

#include <mutex>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "build_settings.h"

namespace ov {

namespace {

// These names appear in error messages and must be kept in step by hand with the macros tested in
// compiled_build_settings.
constexpr std::string_view kBootstrapUrl = "OVCLIENT_BOOTSTRAP_URL";
constexpr std::string_view kPin = "OVCLIENT_PIN";
constexpr std::string_view kKeySet = "OVCLIENT_KEY_SET";
constexpr std::string_view kPublicKeys = "OVCLIENT_PUBLIC_KEYS";
constexpr std::string_view kMinSequence = "OVCLIENT_MIN_SEQUENCE";

// The compressed encoding of the neutral point (x = 0, y = 1).
constexpr Bytes32 kIdentity = {1};

void ensure_sodium() {
  static std::once_flag once;
  // sodium_init only picks implementations; the point arithmetic used here
  // works either way, so its result is not a reason to refuse keys.
  std::call_once(once, [] { [[maybe_unused]] const int rc = sodium_init(); });
}

// y (the low 255 bits, little-endian) must be below p = 2^255 - 19: libsodium
// reduces a non-canonical y silently, which would let two spellings name one key.
bool y_is_canonical(const Bytes32& b) {
  // In little-endian order p is 0xed, thirty bytes of 0xff, then 0x7f. The mask drops the top bit,
  // which holds the sign of x; any smaller top byte already puts y below p.
  if ((b[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (b[i] != 0xff) return true;
  }
  // With all higher bytes at their maximum, the lowest byte decides: 0xec is p - 1 and passes,
  // while 0xed to 0xff are p to p + 18 and are refused.
  return b[0] < 0xed;
}

}  // namespace

std::string_view key_set_name(KeySet set) { return set == KeySet::Public ? "public" : "test"; }

std::string BuildSettingError::text() const {
  switch (kind) {
    case Kind::Missing:
      return fmt::format(
          "this launcher was built without {}, so it has no download host to trust. "
          "Build it with tools/release/package_launcher.",
          setting);
    case Kind::Unusable:
      return fmt::format("{} is not usable: {}", setting, message);
    case Kind::Message:
      return message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

// A macro that is not defined leaves its field without a value, which load_build_config reports as
// missing rather than unusable.
BuildSettings compiled_build_settings() {
  BuildSettings s;
#ifdef OVCLIENT_BOOTSTRAP_URL
  s.bootstrap_url = OVCLIENT_BOOTSTRAP_URL;
#endif
#ifdef OVCLIENT_PIN
  s.pin = OVCLIENT_PIN;
#endif
#ifdef OVCLIENT_KEY_SET
  s.key_set = OVCLIENT_KEY_SET;
#endif
#ifdef OVCLIENT_PUBLIC_KEYS
  s.public_keys = OVCLIENT_PUBLIC_KEYS;
#endif
#ifdef OVCLIENT_MIN_SEQUENCE
  s.min_sequence = OVCLIENT_MIN_SEQUENCE;
#endif
  s.tester = tester_build();
  return s;
}

// Only whether the macro is defined counts, so defining it as 0 still makes a tester build.
bool tester_build() {
#ifdef OVCLIENT_TESTER
  return true;
#else
  return false;
#endif
}

ov::expected<BuildConfig, BuildSettingError> load_build_config() {
  return load_build_config(compiled_build_settings());
}

ov::expected<BuildConfig, BuildSettingError> load_build_config(const BuildSettings& s) {
  using E = BuildSettingError;
  BuildConfig config;

  if (!s.bootstrap_url) return ov::unexpected(E::missing(std::string(kBootstrapUrl)));
  auto base = check_https_base_url(*s.bootstrap_url);
  if (!base) return ov::unexpected(E::unusable(std::string(kBootstrapUrl), base.error()));
  config.bootstrap_url = std::move(*base);

  if (!s.pin) return ov::unexpected(E::missing(std::string(kPin)));
  const auto pin = decode_base64_32(*s.pin);
  if (!pin) return ov::unexpected(E::unusable(std::string(kPin), "not the base64 of 32 bytes"));
  // The configuration keeps the text as given; the decoded bytes go into `trust` at the end.
  config.pin = *s.pin;

  if (!s.key_set) return ov::unexpected(E::missing(std::string(kKeySet)));
  if (*s.key_set == "public") {
    config.key_set = KeySet::Public;
  } else if (*s.key_set == "test") {
    config.key_set = KeySet::Test;
  } else {
    return ov::unexpected(E::unusable(std::string(kKeySet), fmt::format("no key set {}", *s.key_set)));
  }
  // Needs the key set parsed above. A tester build can therefore load only with the test set.
  if (s.tester && config.key_set == KeySet::Public) {
    return ov::unexpected(E::message_only("a launcher with the public key set must not have the tester feature"));
  }

  if (!s.public_keys) return ov::unexpected(E::missing(std::string(kPublicKeys)));
  auto keys = parse_public_keys(*s.public_keys);
  if (!keys) return ov::unexpected(E::unusable(std::string(kPublicKeys), keys.error().text()));
  config.public_keys = *s.public_keys;
  config.signing_keys = std::move(*keys);

  if (!s.min_sequence) return ov::unexpected(E::missing(std::string(kMinSequence)));
  const auto floor = parse_decimal(*s.min_sequence, DecimalForm::Lenient);
  if (!floor) return ov::unexpected(E::unusable(std::string(kMinSequence), "not a whole number"));
  config.min_sequence = *floor;

  config.trust = HostTrust::pinned(*pin);
  return config;
}

// 32 bytes are 256 bits, but 43 base64 characters carry 258. A loose decoder would ignore the two
// spare bits and accept four spellings of the same value.
std::optional<Bytes32> decode_base64_32(std::string_view text) {
  // The canonical decoder already insists that the text is the re-encoding of its bytes.
  const auto bytes = base64_decode_canonical(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<PublicKey> verifying_key_from_bytes(const Bytes32& bytes) {
  ensure_sodium();
  if (!y_is_canonical(bytes)) return std::nullopt;
  // Adding the neutral point decodes the point (refusing a y with no x on the
  // curve) without crypto_core_ed25519_is_valid_point's refusal of mixed order.
  Bytes32 point;
  if (crypto_core_ed25519_add(point.data(), bytes.data(), kIdentity.data()) != 0) return std::nullopt;
  // x = 0 has only one sign; a set sign bit on it is a second spelling.
  if (point != bytes) return std::nullopt;
  // Small order means 8·P is the neutral point.
  for (int i = 0; i < 3; ++i) {
    // Three doublings give 2P, 4P and 8P. A point of order 4 reaches the neutral point at 4P and
    // stays there, so one comparison after the loop covers orders 1, 2, 4 and 8.
    Bytes32 doubled;
    if (crypto_core_ed25519_add(doubled.data(), point.data(), point.data()) != 0) return std::nullopt;
    point = doubled;
  }
  if (point == kIdentity) return std::nullopt;
  // Built from the input bytes, because `point` now holds 8P.
  return PublicKey(bytes);
}

ov::expected<std::vector<PublicKey>, ManifestError> parse_public_keys(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  // next_scalar moves i past one whole character, so `at` keeps where it began. In "A, B" the
  // comma at 1 ends "A", the space at 2 adds nothing because start is already 2, and "B" is picked
  // up after the loop.
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (c == U',' || is_white_space(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));

  // Decodes all pieces before checking any point, so a base64 error late in the list is reported
  // ahead of an invalid key near its start.
  std::vector<Bytes32> raw;
  for (auto piece : pieces) {
    auto bytes = decode_base64_32(piece);
    if (!bytes) return ov::unexpected(ManifestError::malformed("invalid base64 key"));
    raw.push_back(*bytes);
  }
  std::vector<PublicKey> keys;
  for (const auto& bytes : raw) {
    auto key = verifying_key_from_bytes(bytes);
    if (!key) return ov::unexpected(ManifestError::malformed("invalid public key"));
    keys.push_back(*key);
  }
  // Text that is empty or holds only separators yields no pieces and ends here.
  if (keys.empty()) return ov::unexpected(ManifestError::malformed("the key set is empty"));
  return keys;
}

// The parsed URL serves only for the checks. The result is the caller's own text with all trailing
// slashes removed, so any normalizing by the parser does not show in it.
ov::expected<std::string, std::string> check_https_base_url(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return ov::unexpected(std::string(url_error_text(url.error())));
  if (url->scheme != "https") return ov::unexpected(std::string("it isn't https"));
  if (url->host_kind == HostKind::None || url->host.empty()) return ov::unexpected(std::string("it has no host"));
  if (!url->username.empty() || url->has_password) {
    return ov::unexpected(std::string("it holds a user name or password"));
  }
  if (url->query || url->fragment) return ov::unexpected(std::string("it has a query or fragment"));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace ov
