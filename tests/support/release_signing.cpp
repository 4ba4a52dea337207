/*
 * Makes Ed25519 keys with libsodium and uses them to sign manifests, other texts and key
 * rotations. Random and stored keys both pass through signing_key_from_seed, so a seed fully
 * determines the key. Setup failures abort the test program instead of returning an error.
 */
#include "release_signing.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "build_settings.h"
#include "manifest/signing.h"

namespace ov::test {

std::string SigningKey::public_base64() const { return base64_encode(public_bytes); }

SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Bytes32 bytes;
  std::copy(pk.begin(), pk.end(), bytes.begin());
  auto key = verifying_key_from_bytes(bytes);
  if (!key) std::abort();  // libsodium never makes a small-order key
  // A span can't initialise the seed array, so it starts zeroed and is copied in below.
  SigningKey out{{}, sk, bytes, *key};
  std::copy(seed.begin(), seed.end(), out.seed.begin());
  return out;
}

SigningKey random_signing_key() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return signing_key_from_seed(seed);
}

SigningKey test_signing_key() {
#ifdef OV_TEST_KEYS_DIR
  std::ifstream in(std::string(OV_TEST_KEYS_DIR) + "/signing.seed", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A missing file
  // gives an empty string, which the size check catches.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != 32) {
    std::fprintf(stderr, "test signing seed in %s is unreadable\n", OV_TEST_KEYS_DIR);
    std::abort();
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(seed.data()));
  return signing_key_from_seed(seed);
#else
  std::fprintf(stderr, "this build has no test keys (configure with OV_TEST_KEYS=ON)\n");
  std::abort();
#endif
}

std::array<std::uint8_t, 64> sign(const SigningKey& key, std::string_view text) {
  std::array<std::uint8_t, 64> sig{};
  // No length is asked for, since a detached signature is 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.secret.data());
  return sig;
}

std::string sign_text(const SigningKey& key, std::string_view text) {
  const auto sig = sign(key, text);
  // Raw signature bytes may include NULs, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

Rotation make_rotation(const SigningKey& signer, const SigningKey& new_key) {
  // The signature covers the rotation message built from the new key; the signer's own key appears
  // only in the returned record.
  const auto message = rotation_message(new_key.public_bytes);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signer.secret.data());
  return Rotation{new_key.public_base64(), signer.public_base64(), base64_encode(sig)};
}

// n = 1 gives 57 zeros and then "abc0001". The unsigned sum wraps at most, so different n still
// give different texts.
std::string fake_sha256(unsigned n) { return fmt::format("{:064x}", 0xabc0000u + n); }

RawManifest sample_manifest() {
  RawManifest m;
  m.schema = 1;
  m.sequence = 1;
  m.build = 2;
  m.display_version = "1.0.2";
  m.min_build = 1;
  m.platforms["linux-x86_64"] = PlatformFiles{
      FileRef{"client/linux-x86_64/client-2.tar.zst", fake_sha256(1), 1000},
      FileRef{"launcher/linux-x86_64/ovclient-launcher", fake_sha256(2), 2000},
  };
  m.endpoints = Endpoints{"game.example.net", 7171, "https://panel.example.net/", std::nullopt, std::nullopt};
  return m;
}

SignedManifest sign_manifest(const RawManifest& manifest, const SigningKey& key) {
  SignedManifest out;
  out.json = write_raw_manifest(manifest, true);
  // Signs the very string that is handed out; any later change to out.json, even white space,
  // breaks the signature.
  out.sig = sign_text(key, out.json);
  return out;
}

}  // namespace ov::test
