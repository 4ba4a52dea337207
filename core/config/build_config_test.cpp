/*
 * Checks how build settings become a usable config, along with the parsers for base64, Ed25519
 * public keys, key lists and the https base address. Most loader tests start from good_settings(),
 * change a field or two, and compare what load_build_config returns with an exact value or
 * message, so a reworded message fails here. The later tests call the parsers directly with edge
 * cases that the settings table doesn't reach. The key and pin fixtures are constants at namespace
 * scope, set up before the tests run, and some are built from others above them.
 */
#include "config/build_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "build_settings.h"

namespace ov {
namespace {

// Fills all 32 bytes first, then writes prefix over the start: bytes_of({0xec}, 0xff) is ec
// followed by 31 times ff. The index isn't checked, so prefix may hold at most 32 values.
Bytes32 bytes_of(std::initializer_list<std::uint8_t> prefix, std::uint8_t fill = 0) {
  Bytes32 b;
  b.fill(fill);
  std::size_t i = 0;
  for (auto v : prefix) b[i++] = v;
  return b;
}

std::string b64(const Bytes32& b) { return base64_encode(b); }

// A real Ed25519 public key from a fixed seed.
Bytes32 key_from_seed(std::uint8_t start) {
  // sodium_init returns 1 when the library is already set up, so only a negative result counts as
  // failure and repeated calls are fine. ADD_FAILURE is used because the ASSERT macros can't
  // return from a function that gives back a value.
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
  unsigned char seed[32];
  // The seed counts up from start, so 1 gives 1 to 32 and 100 gives 100 to 131. Different starts
  // give different keys, and the same start gives the same key on each run.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(start + i);
  Bytes32 pk;
  unsigned char sk[64];
  // libsodium writes a 64-byte secret key as well. It needs the room, though only the public half
  // is kept.
  crypto_sign_seed_keypair(pk.data(), sk, seed);
  return pk;
}

const std::string kKeyA = b64(key_from_seed(1));
const std::string kKeyB = b64(key_from_seed(100));
const Bytes32 kPinBytes = bytes_of({0xde, 0xad, 0xbe, 0xef}, 0x5a);
// Built from kPinBytes, so it has to stay below it: constants in one source file are initialised
// in the order they are declared.
const std::string kPin = b64(kPinBytes);

// Small-order points: each is on the curve, and 8·P is the neutral point.
const Bytes32 kNeutral = bytes_of({1});  // order 1
const Bytes32 kOrder4 = bytes_of({});    // y = 0
const Bytes32 kOrder8 = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                         0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                         0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};

// y = p - 1
Bytes32 order2() {
  // Keys are little-endian and p is 2^255 - 19, which is ed, thirty times ff, then 7f. Taking one
  // away turns ed into ec. The last byte stays 7f because its top bit is the sign of x, not part
  // of y.
  auto b = bytes_of({0xec}, 0xff);
  b[31] = 0x7f;
  return b;
}

// A baseline that loads without error, so a test that breaks one field knows where the refusal
// comes from. tester is true, which only goes with the test key set: a case that switches to
// "public" must also clear tester, or it meets the tester rule.
BuildSettings good_settings() {
  BuildSettings s;
  s.bootstrap_url = "https://127.0.0.1:47443/";
  s.pin = kPin;
  s.key_set = "test";
  s.public_keys = kKeyA;
  s.min_sequence = "0";
  s.tester = true;
  return s;
}

TEST(BuildConfig, LoadsGoodSettings) {
  auto s = good_settings();
  // Mixes a comma with a space and a line break as separators, and names the first key twice. The
  // repeat must be kept, in its place, which is why three keys are expected below.
  s.public_keys = kKeyA + ", " + kKeyB + "\n" + kKeyA;
  s.min_sequence = "+42";
  const auto config = load_build_config(s);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->bootstrap_url, "https://127.0.0.1:47443");
  EXPECT_EQ(config->pin, kPin);
  EXPECT_EQ(config->key_set, KeySet::Test);
  // The config keeps the list as it was given, separators and repeat included, next to the parsed
  // keys.
  EXPECT_EQ(config->public_keys, *s.public_keys);
  ASSERT_EQ(config->signing_keys.size(), 3u);
  EXPECT_EQ(b64(config->signing_keys[0].bytes()), kKeyA);
  EXPECT_EQ(b64(config->signing_keys[1].bytes()), kKeyB);
  EXPECT_EQ(config->signing_keys[2], config->signing_keys[0]);
  EXPECT_EQ(config->min_sequence, 42u);
  EXPECT_EQ(config->trust, HostTrust::pinned(kPinBytes));
}

TEST(BuildConfig, PublicKeySetNeedsABuildWithoutTester) {
  auto s = good_settings();
  s.key_set = "public";
  s.tester = false;
  const auto config = load_build_config(s);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->key_set, KeySet::Public);
  EXPECT_EQ(key_set_name(config->key_set), "public");
  EXPECT_EQ(key_set_name(KeySet::Test), "test");

  // key_set is still "public" here, so tester is the only thing that differs from the settings
  // that just loaded. The refusal concerns two settings together, so its kind is Message and its
  // text names no single setting.
  s.tester = true;
  const auto refused = load_build_config(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BuildSettingError::Kind::Message);
  EXPECT_EQ(refused.error().text(), "a launcher with the public key set must not have the tester feature");
}

// Slashes go only from the end, however many there are. The double slash inside /a//b and the
// capital H in the host must come through as written.
TEST(BuildConfig, BootstrapAddressLosesOnlyTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example", "https://h.example"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example//", "https://h.example"},
      {"https://H.example:8443/base/", "https://H.example:8443/base"},
      {"https://h.example/a//b///", "https://h.example/a//b"},
  };
  for (const auto& [given, base] : cases) {
    auto s = good_settings();
    s.bootstrap_url = given;
    const auto config = load_build_config(s);
    ASSERT_TRUE(config.has_value()) << given << ": " << config.error().text();
    EXPECT_EQ(config->bootstrap_url, base);
  }
}

// One row of the refusal table. change is a plain function pointer, so the lambdas in the table
// can't capture anything, and text is compared with the whole message rather than a part of it.
struct Refusal {
  const char* what;
  void (*change)(BuildSettings&);
  const char* text;
};

TEST(BuildConfig, RefusesEachUnusableSettingWithItsText) {
  const std::string weak = b64(kOrder4);
  // The strings that the table's lambdas use are static, since a lambda without captures can still
  // name a static local. A plain local such as weak can only be used to build them.
  static std::string list_weak_then_bad;
  // The first piece is good base64 but a refused key, the second isn't base64 at all. Checking
  // each piece fully in turn would report the key. The expected text shows that base64 is checked
  // for the whole list first.
  list_weak_then_bad = weak + ",not-base64";
  static std::string list_neutral;
  list_neutral = kKeyA + " " + b64(kNeutral);
  static std::string pin_no_pad, pin_newline, pin_31, pin_33;
  // 32 bytes encode to 43 symbols and one "=", so 43 characters drop just the padding.
  pin_no_pad = kPin.substr(0, 43);
  pin_newline = kPin + "\n";
  // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so a length check
  // on the text couldn't tell these two from a good pin. The decoded size has to be checked.
  pin_31 = base64_encode(std::vector<std::uint8_t>(31, 7));
  pin_33 = base64_encode(std::vector<std::uint8_t>(33, 7));

  const Refusal cases[] = {
      {"http", [](BuildSettings& s) { s.bootstrap_url = "http://h.example"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it isn't https"},
      {"user name", [](BuildSettings& s) { s.bootstrap_url = "https://me@h.example"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it holds a user name or password"},
      {"password", [](BuildSettings& s) { s.bootstrap_url = "https://:pw@h.example"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it holds a user name or password"},
      {"lone ?", [](BuildSettings& s) { s.bootstrap_url = "https://h.example/?"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it has a query or fragment"},
      {"lone #", [](BuildSettings& s) { s.bootstrap_url = "https://h.example#"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it has a query or fragment"},
      {"no scheme", [](BuildSettings& s) { s.bootstrap_url = "h.example"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: relative URL without a base"},
      {"bad port", [](BuildSettings& s) { s.bootstrap_url = "https://h.example:70000"; },
       "OVCLIENT_BOOTSTRAP_URL is not usable: invalid port number"},
      {"pin without padding", [](BuildSettings& s) { s.pin = pin_no_pad; },
       "OVCLIENT_PIN is not usable: not the base64 of 32 bytes"},
      {"pin with a line break", [](BuildSettings& s) { s.pin = pin_newline; },
       "OVCLIENT_PIN is not usable: not the base64 of 32 bytes"},
      {"pin of 31 bytes", [](BuildSettings& s) { s.pin = pin_31; },
       "OVCLIENT_PIN is not usable: not the base64 of 32 bytes"},
      {"pin of 33 bytes", [](BuildSettings& s) { s.pin = pin_33; },
       "OVCLIENT_PIN is not usable: not the base64 of 32 bytes"},
      {"capital key set", [](BuildSettings& s) { s.key_set = "Test"; },
       "OVCLIENT_KEY_SET is not usable: no key set Test"},
      {"empty key set", [](BuildSettings& s) { s.key_set = ""; }, "OVCLIENT_KEY_SET is not usable: no key set "},
      {"only separators", [](BuildSettings& s) { s.public_keys = " ,, \t,"; },
       "OVCLIENT_PUBLIC_KEYS is not usable: manifest is malformed: the key set is empty"},
      {"weak key before bad base64", [](BuildSettings& s) { s.public_keys = list_weak_then_bad; },
       "OVCLIENT_PUBLIC_KEYS is not usable: manifest is malformed: invalid base64 key"},
      {"neutral point", [](BuildSettings& s) { s.public_keys = list_neutral; },
       "OVCLIENT_PUBLIC_KEYS is not usable: manifest is malformed: invalid public key"},
      {"sequence with a minus", [](BuildSettings& s) { s.min_sequence = "-1"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"sequence with a space", [](BuildSettings& s) { s.min_sequence = " 1"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"empty sequence", [](BuildSettings& s) { s.min_sequence = ""; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"lone plus", [](BuildSettings& s) { s.min_sequence = "+"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"sequence past 64 bits", [](BuildSettings& s) { s.min_sequence = "18446744073709551616"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"sequence far past 64 bits", [](BuildSettings& s) { s.min_sequence = "99999999999999999999"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      {"hex sequence", [](BuildSettings& s) { s.min_sequence = "0x10"; },
       "OVCLIENT_MIN_SEQUENCE is not usable: not a whole number"},
      // two wrong settings: the earlier one in the order is the one reported
      {"pin and key set",
       [](BuildSettings& s) {
         // Both values are bad, and the pin is expected to win. Together the pairs fix the order:
         // address, pin, key set, tester rule, public keys, sequence. Moving a check in the loader
         // changes which message these rows get.
         s.pin = "x";
         s.key_set = "nope";
       },
       "OVCLIENT_PIN is not usable: not the base64 of 32 bytes"},
      {"address and sequence",
       [](BuildSettings& s) {
         s.bootstrap_url = "ftp://h";
         s.min_sequence = "x";
       },
       "OVCLIENT_BOOTSTRAP_URL is not usable: it isn't https"},
      {"keys and sequence",
       [](BuildSettings& s) {
         s.public_keys = "";
         s.min_sequence = "x";
       },
       "OVCLIENT_PUBLIC_KEYS is not usable: manifest is malformed: the key set is empty"},
      {"key set before tester rule and keys",
       [](BuildSettings& s) {
         // "Public" with a capital is no key set, so it fails as a name before the tester rule is
         // reached, although tester is true in the baseline.
         s.key_set = "Public";
         s.public_keys = "";
       },
       "OVCLIENT_KEY_SET is not usable: no key set Public"},
      {"tester rule before keys",
       [](BuildSettings& s) {
         // A valid name this time, and tester is still true from good_settings(), so the tester
         // rule must answer before the empty key list does.
         s.key_set = "public";
         s.public_keys = "";
       },
       "a launcher with the public key set must not have the tester feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh baseline, so a change made by one row can't reach the next.
    auto s = good_settings();
    c.change(s);
    const auto config = load_build_config(s);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), c.text);
  }
}

TEST(BuildConfig, SequenceLimits) {
  // The largest value is 2^64 - 1, and the refusal table holds the number one above it. One
  // leading plus and leading zeros are allowed, and "007" is read as decimal 7.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0}, {"+7", 7}, {"007", 7}, {"18446744073709551615", UINT64_MAX}, {"+18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, value] : cases) {
    auto s = good_settings();
    s.min_sequence = text;
    const auto config = load_build_config(s);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config->min_sequence, value);
  }
}

TEST(BuildConfig, MissingSettingIsNamedInOrder) {
  using Field = std::optional<std::string> BuildSettings::*;
  // Pointers to members let one loop clear each optional setting in turn. A new optional setting
  // needs a row here, or its missing message goes untested.
  const std::pair<Field, const char*> cases[] = {
      {&BuildSettings::bootstrap_url, "OVCLIENT_BOOTSTRAP_URL"},
      {&BuildSettings::pin, "OVCLIENT_PIN"},
      {&BuildSettings::key_set, "OVCLIENT_KEY_SET"},
      {&BuildSettings::public_keys, "OVCLIENT_PUBLIC_KEYS"},
      {&BuildSettings::min_sequence, "OVCLIENT_MIN_SEQUENCE"},
  };
  for (const auto& [field, name] : cases) {
    auto s = good_settings();
    // The other settings stay good, so the name in the error can only come from the field just
    // cleared.
    s.*field = std::nullopt;
    const auto config = load_build_config(s);
    ASSERT_FALSE(config.has_value()) << name;
    EXPECT_EQ(config.error(), BuildSettingError::missing(name));
    EXPECT_EQ(config.error().text(),
              std::string("this launcher was built without ") + name +
                  ", so it has no download host to trust. Build it with tools/release/package_launcher.");
  }
  // A missing setting later in the order does not hide an earlier unusable one.
  auto s = good_settings();
  // The pin comes second in the order and the sequence last, so the bad pin must be reported. A
  // loader that looked for missing settings first would name the sequence instead.
  s.pin = "short";
  s.min_sequence = std::nullopt;
  EXPECT_EQ(load_build_config(s).error(), BuildSettingError::unusable("OVCLIENT_PIN", "not the base64 of 32 bytes"));
  EXPECT_EQ(BuildSettingError::unusable("OVCLIENT_PIN", "x").text(), "OVCLIENT_PIN is not usable: x");
  EXPECT_EQ(BuildSettingError::message_only("plain").text(), "plain");
}

TEST(BuildConfig, CompiledInSettingsOfThisBuild) {
  const auto compiled = compiled_build_settings();
#ifdef OVCLIENT_TESTER
  EXPECT_TRUE(compiled.tester);
#else
  EXPECT_FALSE(compiled.tester);
#endif
  // Compares whole results, errors included, so this also holds in a build where settings are
  // absent and both calls fail alike.
  EXPECT_EQ(load_build_config(), load_build_config(compiled));
#ifdef OV_TEST_KEYS_DIR
  // The test builds carry a complete set of settings.
  const auto config = load_build_config();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->key_set, KeySet::Test);
  EXPECT_TRUE(config->trust.is_pinned());
#endif
}

TEST(HostTrustEquality, ComparesVariantAndPin) {
  const auto a = HostTrust::pinned(kPinBytes);
  auto other_pin = kPinBytes;
  // Flips one bit in the last byte, so a comparison that looked only at the first bytes would
  // wrongly find the two equal.
  other_pin[31] ^= 1;
  EXPECT_EQ(a, HostTrust::pinned(kPinBytes));
  EXPECT_NE(a, HostTrust::pinned(other_pin));
  EXPECT_NE(a, HostTrust::built_in_roots());
  // Equality must look at the variant as well as the bytes: a pin with value-initialised bytes is
  // still a pin, not the built-in roots.
  EXPECT_NE(HostTrust::pinned(Bytes32{}), HostTrust::built_in_roots());
  EXPECT_EQ(HostTrust::built_in_roots(), HostTrust{});
  EXPECT_FALSE(HostTrust::built_in_roots().is_pinned());
}

TEST(DecodeBase64_32, AcceptsOnlyTheCanonicalSpelling) {
  EXPECT_EQ(decode_base64_32(kPin), kPinBytes);
  EXPECT_EQ(decode_base64_32(b64(Bytes32{})), Bytes32{});
  std::string last_bits = b64(Bytes32{});  // "AAAA…AAA="
  ASSERT_EQ(last_bits.size(), 44u);
  // Each text must be refused, not repaired. In a good one, 42 symbols carry 252 bits and the 43rd
  // carries the last 4 plus two unused bits, which must be zero. "A" is 000000 and passes. "B" is
  // 000001, so it sets an unused bit and would be a second spelling of the same 32 bytes.
  const std::string refused[] = {
      "",
      kPin.substr(0, 43),                           // padding left off
      kPin + "=",                                   // extra padding
      kPin + "\n",                                  // line break
      " " + kPin,                                   // white space
      kPin.substr(0, 20) + "\n" + kPin.substr(20),  // wrapped
      std::string(43, 'A') + "B",                   // 'B' is not padding
      std::string(42, 'A') + "B=",                  // unused low bits set
      std::string(42, '_') + "A=",                  // URL-safe alphabet
      std::string(42, '-') + "A=",
      base64_encode(std::vector<std::uint8_t>(31, 1)),
      base64_encode(std::vector<std::uint8_t>(33, 1)),
      base64_encode(std::vector<std::uint8_t>(64, 1)),
  };
  for (const auto& text : refused) EXPECT_EQ(decode_base64_32(text), std::nullopt) << text;
}

TEST(VerifyingKey, AcceptsRealKeysAndRefusesSmallOrder) {
  EXPECT_TRUE(verifying_key_from_bytes(key_from_seed(1)).has_value());
  EXPECT_TRUE(verifying_key_from_bytes(key_from_seed(200)).has_value());
  ASSERT_GE(sodium_init(), 0);
  const std::pair<const char*, Bytes32> small[] = {
      {"neutral point", kNeutral}, {"order 2", order2()}, {"order 4", kOrder4}, {"order 8", kOrder8}};
  Bytes32 identity = kNeutral;
  for (const auto& [name, point] : small) {
    SCOPED_TRACE(name);
    // The fixture must really be a small-order curve point, or the refusal proves nothing.
    Bytes32 p = point, q;
    // libsodium returns an error here if the bytes don't name a point on the curve. Adding the
    // neutral point changes nothing else.
    ASSERT_EQ(crypto_core_ed25519_add(q.data(), p.data(), identity.data()), 0);
    // Each round doubles p, giving 2·P, 4·P and 8·P. The order 8 point needs all three rounds. The
    // others reach the neutral point sooner and stay there.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(crypto_core_ed25519_add(q.data(), p.data(), p.data()), 0);
      p = q;
    }
    ASSERT_EQ(p, identity);
    EXPECT_EQ(verifying_key_from_bytes(point), std::nullopt);
  }
}

TEST(VerifyingKey, AcceptsMixedOrderKeys) {
  // A prime-order key plus the order-4 torsion point: libsodium's own point
  // check refuses it, yet 8·P is not the neutral point, so it must be accepted.
  ASSERT_GE(sodium_init(), 0);
  const Bytes32 a = key_from_seed(1);
  Bytes32 mixed;
  // With A the real key and T the added point, 8·(A + T) is 8·A, because 8·T is neutral. A has a
  // large prime order, so 8·A isn't neutral and the small-order rule doesn't apply.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), a.data(), kOrder4.data()), 0);
  ASSERT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
  const auto key = verifying_key_from_bytes(mixed);
  ASSERT_TRUE(key.has_value());
  // The key must keep the bytes it was given, with the added point still in them.
  EXPECT_EQ(key->bytes(), mixed);
}

TEST(VerifyingKey, RefusesNonCanonicalAndOffCurveEncodings) {
  ASSERT_GE(sodium_init(), 0);
  // y = 3 is on the curve and not of small order; y = 3 + p is a second
  // spelling of the same point that libsodium would reduce silently.
  const Bytes32 y3 = bytes_of({3});
  // The control case: the same point in its normal spelling is accepted, so the refusal below can
  // only be due to the spelling.
  ASSERT_TRUE(verifying_key_from_bytes(y3).has_value());
  // The first byte of p is ed, and ed + 3 is f0 without a carry, so the other bytes are those of
  // p. The sum, 2^255 - 16, still fits in 255 bits. Only y values below 19 have such a second
  // spelling.
  Bytes32 y3_plus_p = bytes_of({0xed + 3}, 0xff);
  y3_plus_p[31] = 0x7f;
  Bytes32 scratch;
  // Shows that libsodium's own decoding takes these bytes, so the refusal needs a separate check
  // that y is below p.
  ASSERT_EQ(crypto_core_ed25519_add(scratch.data(), y3_plus_p.data(), kNeutral.data()), 0);
  EXPECT_EQ(verifying_key_from_bytes(y3_plus_p), std::nullopt);
  // y = p itself, and the largest 255-bit y.
  Bytes32 y_p = bytes_of({0xed}, 0xff);
  y_p[31] = 0x7f;
  EXPECT_EQ(verifying_key_from_bytes(y_p), std::nullopt);
  // The top bit is the sign of x, so y here is 2^255 - 1, which is p + 18.
  Bytes32 y_max = bytes_of({}, 0xff);
  EXPECT_EQ(verifying_key_from_bytes(y_max), std::nullopt);
  // y = 2 has no x on the curve.
  EXPECT_EQ(verifying_key_from_bytes(bytes_of({2})), std::nullopt);
  // The neutral point with the sign bit of x set.
  Bytes32 signed_neutral = kNeutral;
  // The neutral point has x = 0, and zero has no negative, so a set sign bit gives one more
  // spelling of the same point.
  signed_neutral[31] |= 0x80;
  EXPECT_EQ(verifying_key_from_bytes(signed_neutral), std::nullopt);
}

TEST(ParsePublicKeys, SplitsAtCommasAndUnicodeWhiteSpace) {
  // The longer entries are UTF-8 byte sequences that must match as a whole. For instance, e2 80 80
  // and e2 80 8a are U+2000 and U+200A, the two ends of a run of spaces. The next character,
  // U+200B, is the zero-width space refused below. The last entry shows that a mixed run counts as
  // one break.
  const char* separators[] = {",",
                              " ",
                              "\t",
                              "\n",
                              "\v",
                              "\f",
                              "\r",
                              "\xc2\x85",
                              "\xc2\xa0",
                              "\xe1\x9a\x80",
                              "\xe2\x80\x80",
                              "\xe2\x80\x8a",
                              "\xe2\x80\xa8",
                              "\xe2\x80\xa9",
                              "\xe2\x80\xaf",
                              "\xe2\x81\x9f",
                              "\xe3\x80\x80",
                              " ,\n, "};
  for (const char* sep : separators) {
    // The separator also stands before the first key and after the last, so a count of two shows
    // that empty pieces are dropped and not reported as bad keys.
    const auto keys = parse_public_keys(std::string(sep) + kKeyA + sep + kKeyB + sep);
    ASSERT_TRUE(keys.has_value()) << "separator " << testing::PrintToString(sep);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ(b64((*keys)[0].bytes()), kKeyA);
    EXPECT_EQ(b64((*keys)[1].bytes()), kKeyB);
  }
  // A zero-width space is not white space, so it stays part of the piece.
  EXPECT_EQ(parse_public_keys(kKeyA + "\xe2\x80\x8b" + kKeyB).error(), ManifestError::malformed("invalid base64 key"));
  // A semicolon doesn't split, so both keys and the semicolon form one piece, which isn't base64.
  EXPECT_EQ(parse_public_keys(kKeyA + ";" + kKeyB).error(), ManifestError::malformed("invalid base64 key"));
}

TEST(ParsePublicKeys, MessagesAndTheirPrecedence) {
  const std::string weak = b64(kOrder8);
  // A refused key fails the whole list wherever it stands, with no partial result. The last row is
  // good base64 of 32 bytes that name no curve point, and it gets the same message as a
  // small-order key.
  const std::pair<std::string, const char*> cases[] = {
      {"", "the key set is empty"},
      {" , \n ,", "the key set is empty"},
      {weak + " " + kKeyA, "invalid public key"},
      {kKeyA + " " + weak, "invalid public key"},
      {weak + " ***", "invalid base64 key"},  // base64 is checked for every piece first
      {kKeyA + " " + kKeyA.substr(0, 43), "invalid base64 key"},
      {b64(bytes_of({2})), "invalid public key"},
  };
  for (const auto& [text, message] : cases) {
    const auto keys = parse_public_keys(text);
    ASSERT_FALSE(keys.has_value()) << text;
    EXPECT_EQ(keys.error(), ManifestError::malformed(message)) << text;
  }
}

TEST(CheckHttpsBaseUrl, Rules) {
  // The second value is the given text less its trailing slashes, so capitals in the scheme and
  // host stay.
  const std::pair<const char*, const char*> accepted[] = {
      {"https://h.example", "https://h.example"},        {"https://h.example///", "https://h.example"},
      {"https://1.2.3.4:8443/", "https://1.2.3.4:8443"}, {"https://[::1]/p/", "https://[::1]/p"},
      {"HTTPS://H.example/", "HTTPS://H.example"},      // the given text, not the normalised one
      {"https://:@h.example/", "https://:@h.example"},  // an empty user name and password are none
  };
  for (const auto& [text, base] : accepted) {
    const auto result = check_https_base_url(text);
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error();
    EXPECT_EQ(*result, base);
  }
  // Some messages come from the rules for a base address, others from parsing the URL. An empty
  // query or fragment is refused because its "?" or "#" is there, unlike the empty user name and
  // password accepted above. mailto:x@y is refused for its scheme, not for its "@".
  const std::pair<const char*, const char*> refused[] = {
      {"http://h.example", "it isn't https"},
      {"wss://h.example", "it isn't https"},
      {"file:///etc", "it isn't https"},
      {"mailto:x@y", "it isn't https"},
      {"https://u@h.example", "it holds a user name or password"},
      {"https://u:p@h.example", "it holds a user name or password"},
      {"https://u:@h.example", "it holds a user name or password"},
      {"https://:p@h.example", "it holds a user name or password"},
      {"https://h.example?", "it has a query or fragment"},
      {"https://h.example/?a=1", "it has a query or fragment"},
      {"https://h.example/#", "it has a query or fragment"},
      {"https://", "empty host"},
      {"https://xn--a/", "invalid international domain name"},
      {"https://h:x/", "invalid port number"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://a b/", "invalid domain character"},
      {"h.example", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (const auto& [text, message] : refused) {
    const auto result = check_https_base_url(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

}  // namespace
}  // namespace ov
