// Signing helpers for tests that need a release manifest the launcher trusts.
//
//   auto key = ov::test::test_signing_key();      // the build's test key
//   ov::RawManifest m = ov::test::sample_manifest();
//   m.sequence = 7;                               // change one field
//   auto signed_m = ov::test::sign_manifest(m, key);
//   ov::verify_manifest(signed_m.json, signed_m.sig, {&key.public_key, 1}, 0);
//
// sample_manifest() passes every field rule as it is; a test mutates the one
// field it is about. Texts that must not be re-serialised (odd white space,
// duplicate keys) are signed with sign_text().
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "manifest/manifest.h"

namespace ov::test {

struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's form: seed, then public key
  Bytes32 public_bytes{};
  PublicKey public_key;  // the key as the launcher holds it
  std::string public_base64() const;
};

// The build's test signing key (signing.seed in OV_TEST_KEYS_DIR; the same
// key the test builds compile in). Aborts the test program when the build
// has no test keys.
SigningKey test_signing_key();
// A fresh random key, or one made from a given seed.
SigningKey random_signing_key();
SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed);

// The 64 raw signature bytes over the bytes of `text`.
std::array<std::uint8_t, 64> sign(const SigningKey& key, std::string_view text);
// The same as a byte string, the form of "manifest.json.sig".
std::string sign_text(const SigningKey& key, std::string_view text);

// A rotation in which `signer` vouches for `new_key`.
Rotation make_rotation(const SigningKey& signer, const SigningKey& new_key);

// A 64-character lowercase hex text that passes the sha256 rule, different
// for each `n`.
std::string fake_sha256(unsigned n);

// A release that passes every rule: schema 1, sequence 1, build 2, one
// "linux-x86_64" platform, asset version 0 with no packs or music, an
// endpoints record with a panel URL, no optional field set.
RawManifest sample_manifest();

struct SignedManifest {
  std::string json;  // the bytes of "manifest.json"
  std::string sig;   // the bytes of "manifest.json.sig"
};
SignedManifest sign_manifest(const RawManifest& manifest, const SigningKey& key);

}  // namespace ov::test
