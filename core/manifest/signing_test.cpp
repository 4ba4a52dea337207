// Acceptance of signed manifests: the signature and its strict form, key
// rotations, schema, sequence floor, the 4 MiB bound, and the order in which
// refusals are decided.
#include "manifest/signing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "base/base64.h"
#include "release_signing.h"

namespace ov {
namespace {

using test::SigningKey;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Fixture in which k0 is the one base key, while k1 and k2 are random outsiders that can gain
// trust through rotations alone. The helpers read base at call time, so a test may replace it
// midway.
class Verify : public ::testing::Test {
 protected:
  SigningKey k0 = test::test_signing_key();
  SigningKey k1 = test::random_signing_key();
  SigningKey k2 = test::random_signing_key();
  // Must stay declared after k0, because members are initialised in declaration order and this one
  // copies from it.
  std::vector<PublicKey> base{k0.public_key};

  // The default floor of 0 lets every unsigned sequence through, so tests that don't pass a floor
  // can't fail on it.
  ov::expected<RawManifest, ManifestError> verify(const std::string& json, const std::string& sig,
                                                  std::uint64_t floor = 0) {
    return verify_manifest(json, sig, base, floor);
  }
  ov::expected<RawManifest, ManifestError> verify_signed(const RawManifest& m, const SigningKey& key,
                                                         std::uint64_t floor = 0) {
    auto s = test::sign_manifest(m, key);
    return verify(s.json, s.sig, floor);
  }
};

// Round trip: the record read back must equal the one written, with the mirrors and the rotation
// list filled so that they are compared too.
TEST_F(Verify, SignedSampleIsTheRecordThatWasWritten) {
  RawManifest m = test::sample_manifest();
  m.mirrors = {"https://m.example.net/a/"};
  m.keys.rotations = {test::make_rotation(k0, k1)};
  auto got = verify_signed(m, k0);
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on an accepted result.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, m);
  // The test build compiles in the same key.
  auto compiled = load_build_config();
  ASSERT_TRUE(compiled) << compiled.error().text();
  EXPECT_TRUE(
      verify_manifest(test::sign_manifest(m, k0).json, test::sign_manifest(m, k0).sig, compiled->signing_keys, 0));
}

// Each row changes a fresh sample and names the refusal expected, or none. Rows sit on both sides
// of a limit where there is one, such as 64 and 65 bytes or 16 and 17 mirrors.
TEST_F(Verify, SingleFieldMutations) {
  struct Mutation {
    const char* what;
    std::function<void(RawManifest&)> change;
    std::optional<ManifestError> want;  // nothing: accepted
  };
  auto malformed = [](const char* m) { return ManifestError::malformed(m); };
  // Size 0 is the fault meant here; the url and hash are well-formed, so the expected message is
  // the one about size.
  auto bad_file = FileRef{"f/x.bin", test::fake_sha256(9), 0};
  const Mutation mutations[] = {
      {"sequence equal to the floor", [](RawManifest& m) { m.sequence = 10; }, std::nullopt},
      {"sequence below the floor", [](RawManifest& m) { m.sequence = 9; }, ManifestError::older_than_accepted()},
      {"below the floor beats the field rules",
       [](RawManifest& m) {
         // Two faults at once: 9 is under the floor of 10 and min_build is above build. The floor
         // is judged before check_fields runs, so its refusal is the one returned.
         m.sequence = 9;
         m.min_build = 99;
       },
       ManifestError::older_than_accepted()},
      {"schema 2", [](RawManifest& m) { m.schema = 2; }, ManifestError::unsupported_schema()},
      {"min_build above build", [](RawManifest& m) { m.min_build = m.build + 1; },
       malformed("min_build is above build")},
      {"min_build equal to build", [](RawManifest& m) { m.min_build = m.build; }, std::nullopt},
      {"empty display_version", [](RawManifest& m) { m.display_version = ""; },
       malformed("display_version is invalid")},
      {"65-byte display_version", [](RawManifest& m) { m.display_version = std::string(65, 'a'); },
       malformed("display_version is invalid")},
      {"64-byte display_version", [](RawManifest& m) { m.display_version = std::string(64, 'a'); }, std::nullopt},
      {"display_version with a tab", [](RawManifest& m) { m.display_version = "1.0\t"; },
       malformed("display_version is invalid")},
      {"display_version with U+0085", [](RawManifest& m) { m.display_version = "1.0\u0085"; },
       malformed("display_version is invalid")},
      {"non-ASCII display_version", [](RawManifest& m) { m.display_version = "versão ção 1"; }, std::nullopt},
      {"upper-case platform", [](RawManifest& m) { m.platforms["Linux"] = m.platforms.begin()->second; },
       malformed("invalid platform name")},
      {"65-byte platform", [](RawManifest& m) { m.platforms[std::string(65, 'p')] = m.platforms.begin()->second; },
       malformed("invalid platform name")},
      {"64-byte platform", [](RawManifest& m) { m.platforms[std::string(64, 'p')] = m.platforms.begin()->second; },
       std::nullopt},
      {"no platforms", [](RawManifest& m) { m.platforms.clear(); }, std::nullopt},
      {"bad client sha256", [](RawManifest& m) { m.platforms.begin()->second.client.sha256 = "ABC"; },
       malformed("sha256 must be 64 lowercase hex characters")},
      {"empty launcher file", [](RawManifest& m) { m.platforms.begin()->second.launcher.size = 0; },
       malformed("file size is out of range")},
      {"first faulty platform by name wins",
       [&](RawManifest& m) {
         // Both added platforms are faulty in different ways, so the message tells which was
         // judged first: a size fault would mean "zz", a path fault means "aa".
         m.platforms["zz"] = {bad_file, bad_file};
         // The right side of an assignment is evaluated first, so begin() is read before "aa"
         // exists and still gives the sample's own platform.
         m.platforms["aa"] = m.platforms.begin()->second;
         // The client file of "aa" stays valid, so the check has to go on to the launcher to find
         // this.
         m.platforms["aa"].launcher.url = "../x";
       },
       malformed("file url: path leaves its directory")},
      {"asset version without packs", [](RawManifest& m) { m.assets.version = 3; },
       malformed("assets has a version but no packs")},
      {"status message with a carriage return",
       [](RawManifest& m) {
         m.status = StatusOverride{true, "a\rb"};
       },
       malformed("status.message is invalid")},
      {"port 0", [](RawManifest& m) { m.endpoints.port = 0; }, malformed("endpoints.port must be from 1 to 65535")},
      {"empty art", [&](RawManifest& m) { m.art = bad_file; }, malformed("file size is out of range")},
      {"16 mirrors", [](RawManifest& m) { m.mirrors.assign(16, "https://m.example.net/"); }, std::nullopt},
      {"17 mirrors", [](RawManifest& m) { m.mirrors.assign(17, "https://m.example.net/"); },
       malformed("mirrors is longer than the limit")},
      {"mirror without a trailing slash",
       [](RawManifest& m) {
         // The first entry is valid, which shows that the loop goes on to the later ones.
         m.mirrors = {"https://m.example.net/", "https://m.example.net"};
       },
       malformed("mirrors: must end in '/'")},
      {"moved_to over http", [](RawManifest& m) { m.moved_to = "http://n.example.net/"; },
       malformed("moved_to: must be https")},
      {"moved_to", [](RawManifest& m) { m.moved_to = "https://n.example.net/"; }, std::nullopt},
      {"host_pin not base64", [](RawManifest& m) { m.host_pin = "abc"; },
       malformed("host_pin must be a base64 SHA-256 value (32 bytes)")},
      {"discord_url with a query", [](RawManifest& m) { m.discord_url = "https://d.example.net/?x"; },
       malformed("discord_url: must not carry a query or fragment")},
      {"rotation with a weak key",
       [&](RawManifest& m) {
         auto r = test::make_rotation(k0, k1);
         // The byte 1 followed by 31 zeros encodes the identity point, which has small order and
         // is refused as a key.
         std::array<std::uint8_t, 32> identity{1};
         // Replacing the key also breaks the rotation's signature, but validate_rotations looks at
         // form alone, so the weak key is what causes the refusal.
         r.new_key = base64_encode(identity);
         m.keys.rotations = {r};
       },
       malformed("keys.rotations holds an invalid key or signature")},
      {"nine well-formed rotations", [&](RawManifest& m) { m.keys.rotations.assign(9, test::make_rotation(k0, k1)); },
       malformed("keys.rotations is longer than the limit")},
      {"a rotation with a wrong signature is not looked at",
       [&](RawManifest& m) { m.keys.rotations = {test::make_rotation(k2, k1)}; }, std::nullopt},
  };
  for (const auto& mu : mutations) {
    RawManifest m = test::sample_manifest();
    // Well above the floor of 10 passed below, so a row meets the sequence rule only if it sets
    // the sequence itself.
    m.sequence = 20;
    mu.change(m);
    // Signing with the base key after the change keeps the signature valid; otherwise every faulty
    // row would end as bad_signature.
    auto got = verify_signed(m, k0, 10);
    if (mu.want) {
      // An ASSERT here because the next line reads error(), which needs a refused result. It ends
      // the whole test, so later rows don't run after such a failure.
      ASSERT_FALSE(got) << mu.what;
      EXPECT_EQ(got.error(), *mu.want) << mu.what << ": " << got.error().text();
    } else {
      EXPECT_TRUE(got) << mu.what << ": " << got.error().text();
    }
  }
}

// The cases are raw text signed by k0, which allows documents that the manifest writer would not
// produce. The expected columns rely on the sample being written on one line.
TEST_F(Verify, DocumentLevelRefusalsOnceTrusted) {
  const std::string sample = write_raw_manifest(test::sample_manifest());
  // Replaces the first occurrence in a copy of the sample. If the text is missing, the expectation
  // names it before replace throws for the bad position.
  auto with = [&](std::string_view find, std::string_view replace) {
    std::string s = sample;
    const auto at = s.find(find);
    EXPECT_NE(at, std::string::npos) << find;
    return s.replace(at, find.size(), replace);
  };
  struct TextCase {
    std::string json;
    std::optional<ManifestError> want;
  };
  // Worked values: 4294967297 is 2^32 + 1, which would pass as schema 1 if cut to 32 bits. The
  // text {"sequence":1} has 14 characters, so its closing brace is column 14. Removing "schema":1,
  // shortens the sample by 11. Column 36 is the colon after the repeated "sequence", and column 35
  // is the digit of -2.
  const TextCase cases[] = {
      // The schema decides before the rest is read at all.
      {R"({"schema":2})", ManifestError::unsupported_schema()},
      {R"({"schema":4294967297,"sequence":"x"})", ManifestError::unsupported_schema()},
      {R"({"sequence":1})", ManifestError::malformed("missing field `schema` at line 1 column 14")},
      {with("\"schema\":1,", ""),
       ManifestError::malformed(fmt::format("missing field `schema` at line 1 column {}", sample.size() - 11))},
      {with("\"sequence\":1", "\"sequence\":1,\"sequence\":1"),
       ManifestError::malformed("duplicate field `sequence` at line 1 column 36")},
      {with("\"build\":2", "\"build\":2,\"future\":{\"x\":[true]}"), std::nullopt},
      {with("\"build\":2", "\"build\":-2"),
       ManifestError::malformed("invalid value: integer `-2`, expected u32 at line 1 column 35")},
      {sample + "\n\t ", std::nullopt},
      {sample + "{}",
       ManifestError::malformed(fmt::format("trailing characters at line 1 column {}", sample.size() + 1))},
  };
  for (const auto& c : cases) {
    // Each text is signed as it stands, so the signature holds and the refusal comes from the
    // schema or the parser.
    auto got = verify(c.json, test::sign_text(k0, c.json));
    if (c.want) {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error(), *c.want) << c.json << "\n" << got.error().text();
    } else {
      EXPECT_TRUE(got) << c.json << "\n" << got.error().text();
    }
  }
}

TEST_F(Verify, SignatureCoversTheExactBytes) {
  auto s = test::sign_manifest(test::sample_manifest(), k0);
  ASSERT_TRUE(verify(s.json, s.sig));
  const auto bad = ManifestError::bad_signature();
  std::string spaced = s.json;
  spaced.insert(spaced.find(':') + 1, " ");  // same meaning, other bytes
  EXPECT_EQ(verify(spaced, s.sig).error(), bad);
  std::string flipped = s.sig;
  // Byte 10 lies in the first half of the signature, the encoded R; the length stays 64, so the
  // verifier itself has to refuse it.
  flipped[10] ^= 1;
  EXPECT_EQ(verify(s.json, flipped).error(), bad);
  // This and the next three inputs have 63, 65, 88 and 0 bytes, so the length check refuses them
  // before any key is tried.
  EXPECT_EQ(verify(s.json, s.sig.substr(0, 63)).error(), bad);
  EXPECT_EQ(verify(s.json, s.sig + "x").error(), bad);
  EXPECT_EQ(verify(s.json, base64_encode(bytes_of(s.sig))).error(), bad);
  EXPECT_EQ(verify(s.json, "").error(), bad);
  // k1 is freshly random, so nothing in the sample can lead to it.
  EXPECT_EQ(verify_signed(test::sample_manifest(), k1).error(), bad);
  // Nothing of an untrusted document is reported, however broken it is.
  const std::string garbage = "{\"schema\":";
  // Cut-off JSON signed by an outsider: the parse failure met while looking for rotations must
  // come out as bad_signature and not as a malformed document.
  EXPECT_EQ(verify(garbage, test::sign_text(k1, garbage)).error(), bad);
  // Every base key is tried.
  base = {k1.public_key, k2.public_key, k0.public_key};
  // k0 stands last in the list, so two keys must fail without ending the search.
  EXPECT_TRUE(verify(s.json, s.sig));
  base.clear();
  // With no base key there is also no signer that a rotation could start from.
  EXPECT_EQ(verify(s.json, s.sig).error(), bad);
}

TEST_F(Verify, SizeBoundIsFourMebibytes) {
  std::string json = write_raw_manifest(test::sample_manifest());
  // Trailing spaces are valid JSON whitespace, so the document can be padded to exactly 4194304
  // bytes and still parse.
  json.resize(kMaxManifestBytes, ' ');
  auto exact = verify(json, test::sign_text(k0, json));
  EXPECT_TRUE(exact) << exact.error().text();
  json.push_back(' ');
  // The signature over the longer text is genuine; the size is judged before it, and the refusal
  // is still bad_signature.
  EXPECT_EQ(verify(json, test::sign_text(k0, json)).error(), ManifestError::bad_signature());
}

// Walks chains from k0 to k1 to k2. What is trusted depends on the order of the list and on the
// manifest that holds it.
TEST_F(Verify, RotationChain) {
  RawManifest m = test::sample_manifest();
  const Rotation r01 = test::make_rotation(k0, k1);
  const Rotation r12 = test::make_rotation(k1, k2);
  const auto bad = ManifestError::bad_signature();

  m.keys.rotations = {r01, r12};
  // Takes two steps: k0 vouches for k1 in the first entry, then k1, now accepted, vouches for k2
  // in the second.
  EXPECT_TRUE(verify_signed(m, k2));
  EXPECT_TRUE(verify_signed(m, k1));
  // K1 is not trusted yet when its rotation comes first.
  m.keys.rotations = {r12, r01};
  // r12 is skipped because k1 is still unknown; r01 then adds k1, but the pass does not go back,
  // so k2 stays out.
  EXPECT_EQ(verify_signed(m, k2).error(), bad);
  EXPECT_TRUE(verify_signed(m, k1));
  // Skipped entries do not stop the chain; once trusted, every entry must
  // still be well-formed.
  m.keys.rotations = {test::make_rotation(k2, k1), r01, r12};
  // The first entry is signed by k2, which is unknown at that point, and is passed over while the
  // next two build the chain.
  EXPECT_TRUE(verify_signed(m, k2));
  m.keys.rotations = {Rotation{"x", "y", "z"}, r01, r12};
  // The undecodable entry is skipped while keys are gathered, so k2 verifies the document;
  // validate_rotations then refuses that same entry.
  EXPECT_EQ(verify_signed(m, k2).error(), ManifestError::malformed("keys.rotations holds an invalid key or signature"));
  // A rotation is only good for the manifest that carries it.
  m.keys.rotations = {r01};
  ASSERT_TRUE(verify_signed(m, k1));
  m.keys.rotations.clear();
  // k1 was accepted just above, yet nothing carries over to a manifest without the rotation.
  EXPECT_EQ(verify_signed(m, k1).error(), bad);
}

TEST_F(Verify, RotationsSignedOverOtherBytesAreSkipped) {
  // Builds a rotation whose fields properly name k0 and k1 but whose signature covers the bytes
  // given, so the message is the one thing that varies.
  auto signed_over = [&](std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 64> sig{};
    // The null argument skips the length output, which is not needed as a detached signature has
    // 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), k0.secret.data());
    return Rotation{k1.public_base64(), k0.public_base64(), base64_encode(sig)};
  };
  const std::string label(kRotationContext);
  // 24 label bytes and 32 key bytes make 56, one short of the real message.
  const std::string no_zero = label + as_text(k1.public_bytes);
  // 24 + 1 + 44 = 69 bytes, as the key is signed in its base64 form. The zero byte is built with a
  // count because a "\0" literal would be read as an empty string.
  const std::string over_text = label + std::string(1, '\0') + k1.public_base64();
  const auto proper = rotation_message(k1.public_bytes);
  // Checks the layout against one put together by hand, independently of rotation_message.
  ASSERT_EQ(as_text(proper), label + std::string(1, '\0') + as_text(k1.public_bytes));

  RawManifest m = test::sample_manifest();
  m.keys.rotations = {signed_over(proper)};
  // The control case: with the right bytes the same builder gives a working rotation, so the
  // refusals below are due to the message.
  EXPECT_TRUE(verify_signed(m, k1));
  for (const auto& wrong : {no_zero, over_text}) {
    m.keys.rotations = {signed_over(bytes_of(wrong))};
    EXPECT_EQ(verify_signed(m, k1).error(), ManifestError::bad_signature());
    // Well-formed, so a base-signed manifest carrying it passes.
    EXPECT_TRUE(verify_signed(m, k0));
  }
}

TEST_F(Verify, UnreadableRotationsAreOnlyReportedWhenTrusted) {
  RawManifest m = test::sample_manifest();
  m.keys.rotations = {test::make_rotation(k0, k1), test::make_rotation(k0, k2)};
  std::string json = write_raw_manifest(m);
  // Includes the comma after the field, so that removing it leaves valid JSON with just the signer
  // missing.
  const std::string signer = R"("signer":")" + k0.public_base64() + R"(",)";
  // Both rotations name k0 as signer; searching from the end picks the second and leaves the first
  // whole.
  const auto last = json.rfind(signer);
  ASSERT_NE(last, std::string::npos);
  json.erase(last, signer.size());
  auto by_base = verify(json, test::sign_text(k0, json));
  ASSERT_FALSE(by_base);
  EXPECT_EQ(by_base.error().kind, ManifestError::Kind::Malformed);
  // Compares just the start of the message, leaving the exact column open.
  EXPECT_TRUE(by_base.error().message.starts_with("missing field `signer` at line 1 column "))
      << by_base.error().text();
  // The first rotation still vouches for k1, but the key section fails to parse as a whole, so
  // none of its entries counts.
  EXPECT_EQ(verify(json, test::sign_text(k1, json)).error(), ManifestError::bad_signature());

  // Nine rotations: too many to read before trust, too many to accept after.
  m.keys.rotations.assign(9, test::make_rotation(k0, k1));
  EXPECT_EQ(verify_signed(m, k0).error(), ManifestError::malformed("keys.rotations is longer than the limit"));
  // Any one of the nine would bring in k1; the count alone stops the list from being used.
  EXPECT_EQ(verify_signed(m, k1).error(), ManifestError::bad_signature());
  m.keys.rotations.resize(8);
  // Eight is the limit itself, and repeated entries are allowed: they add k1 to the list again
  // without harm to the result.
  EXPECT_TRUE(verify_signed(m, k1));
}

// The same text with one unused low bit of the last data character set.
std::string with_unused_bit(std::string text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Needs padded text. A 32-byte value has 43 data characters and one '=', so this gives index 42;
  // a 64-byte value has 86 and two, giving 85.
  const std::size_t last = text.find_first_of('=') - 1;
  // Flips the lowest bit of the character's 6-bit value, for example A to B. In canonical text
  // that bit is zero padding, so the decoded bytes stay the same and only a canonical decoder
  // objects.
  text[last] = alphabet[alphabet.find(text[last]) ^ 1];
  return text;
}

TEST(SigningForms, DecodeKeysAndSignatures) {
  const auto key = test::random_signing_key();
  const std::string b64 = key.public_base64();
  ASSERT_TRUE(decode_public_key(b64));
  EXPECT_EQ(decode_public_key(b64)->bytes(), key.public_bytes);
  std::array<std::uint8_t, 32> identity{1};
  // In order: padding cut off, a trailing newline, a stray unused bit, a small-order key, text
  // that decodes to 33 bytes (44 × 6 / 8), and nothing at all.
  for (const std::string& bad : {b64.substr(0, 43), b64 + "\n", with_unused_bit(b64), base64_encode(identity),
                                 std::string(44, 'A'), std::string()})
    EXPECT_FALSE(decode_public_key(bad)) << bad;

  const auto sig = test::sign(key, "m");
  const std::string sig64 = base64_encode(sig);
  ASSERT_EQ(sig64.size(), 88u);
  EXPECT_EQ(decode_signature(sig64), sig);
  // 63 bytes encode to 84 characters of valid base64 without padding, so it is the decoded size
  // that must be refused.
  const std::array<std::uint8_t, 63> short_sig{};
  for (const std::string& bad :
       {sig64.substr(0, 86), with_unused_bit(sig64), base64_encode(short_sig), sig64 + "=", b64})
    EXPECT_FALSE(decode_signature(bad)) << bad;
}

TEST(SigningForms, ValidateRotationsChecksEveryField) {
  const auto a = test::random_signing_key();
  const auto b = test::random_signing_key();
  const Rotation good = test::make_rotation(a, b);
  const auto invalid = ManifestError::malformed("keys.rotations holds an invalid key or signature");
  EXPECT_TRUE(validate_rotations({}));
  EXPECT_TRUE(validate_rotations(std::vector<Rotation>(8, good)));
  // The nine entries are empty and thus also undecodable; the expected message shows that the
  // count is checked first.
  EXPECT_EQ(validate_rotations(std::vector<Rotation>(9, Rotation{})).error(),
            ManifestError::malformed("keys.rotations is longer than the limit"));
  // Spoils new_key, signer and signature in turn, so no field can go unchecked.
  for (int field = 0; field < 3; ++field) {
    Rotation r = good;
    (field == 0 ? r.new_key : field == 1 ? r.signer : r.signature) = "AAAA";
    EXPECT_EQ(validate_rotations({good, r}).error(), invalid) << field;
  }
}

// Low-level Ed25519 arithmetic to build signatures that a lenient verifier
// would take.
using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

constexpr Point kIdentity{1};
// (0, -1), the point of order two.
constexpr Point kOrderTwo{0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
// The group order L, little-endian.
constexpr Scalar kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The Ed25519 challenge: SHA-512 over R, then the key, then the message, reduced modulo L. The
// order of the updates matters, since another order gives a different scalar.
Scalar challenge(const Point& r, const Point& a, std::string_view message) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, a.data(), a.size());
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_final(&st, h.data());
  Scalar k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// Multiplies the base point by the scalar as it stands. Clamping would change bits of the scalar
// and break the sums modulo L that the tests build on.
Point times_base(const Scalar& s) {
  Point p{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

// [S mod L]B - [k]A == R, the check without the strict refusals.
bool lenient_verify(const Point& a, std::string_view message, const Signature& sig) {
  Point r{};
  std::copy_n(sig.begin(), 32, r.begin());
  // The reduction takes 64 bytes, so S is widened with zeros; reducing it is what lets S + L count
  // the same as S.
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(sig.begin() + 32, 32, wide.begin());
  Scalar s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  const Scalar k = challenge(r, a, message);
  Point sb = times_base(s), ka{}, check{};
  // libsodium refuses points of small order or outside the main subgroup here, so this helper
  // suits prime-order keys; the tests with weak or mixed keys do not use it.
  if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), a.data()) != 0) return false;
  crypto_core_ed25519_sub(check.data(), sb.data(), ka.data());
  return check == r;
}

Signature make_signature(const Point& r, const Scalar& s) {
  Signature sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

std::string sig_text(const Signature& s) { return as_text(s); }

// Holds the secret scalar itself and not a seed, because the tests compute with it directly, as in
// S = k·a.
struct RawKey {
  Scalar secret{};
  Point point{};
};

RawKey raw_key() {
  RawKey k;
  crypto_core_ed25519_scalar_random(k.secret.data());
  k.point = times_base(k.secret);
  return k;
}

class StrictSignatures : public ::testing::Test {
 protected:
  // The tests call libsodium's arithmetic directly, so it has to be started here and not first
  // inside the verifier.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  const std::string json = write_raw_manifest(test::sample_manifest());
};

TEST_F(StrictSignatures, SPlusOrderIsRefused) {
  const auto key = test::random_signing_key();
  Signature sig = test::sign(key, json);
  unsigned carry = 0;
  // Adds L to S byte by byte from the lowest: a sum of 0x10d stores 0x0d and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L, which is just over 2^252, so S + L stays below 2^254 and fits in 32 bytes.
  ASSERT_EQ(carry, 0u);
  // Shows that the equation still holds, so the refusal below is due to the range of S.
  ASSERT_TRUE(lenient_verify(key.public_bytes, json, sig));
  EXPECT_FALSE(ed25519_verify_strict(key.public_bytes, bytes_of(json), sig));
  const PublicKey keys[] = {key.public_key};
  EXPECT_EQ(verify_manifest(json, sig_text(sig), keys, 0).error(), ManifestError::bad_signature());
}

TEST_F(StrictSignatures, SmallOrderRIsRefused) {
  // R = identity, S = k·a satisfies the equation for any message.
  const RawKey key = raw_key();
  const Scalar k = challenge(kIdentity, key.point, json);
  Scalar s{};
  // The product is already reduced modulo L, so S is in range and R is the one thing left to
  // refuse.
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), key.secret.data());
  const Signature sig = make_signature(kIdentity, s);
  ASSERT_TRUE(lenient_verify(key.point, json, sig));
  EXPECT_FALSE(ed25519_verify_strict(key.point, bytes_of(json), sig));
  const auto pk = verifying_key_from_bytes(key.point);
  // The key is acceptable in itself, which rules it out as the reason for the refusal.
  ASSERT_TRUE(pk);
  const PublicKey keys[] = {*pk};
  EXPECT_EQ(verify_manifest(json, sig_text(sig), keys, 0).error(), ManifestError::bad_signature());
}

TEST_F(StrictSignatures, SmallOrderKeyIsRefused) {
  // With A of small order, (rB, r) satisfies the equation whenever [k]A is
  // the identity: always for the identity, for even k with the order-two point.
  for (const Point& weak : {kIdentity, kOrderTwo}) {
    // The identity passes on the first try. The order-two point needs an even challenge, which
    // about half the random values give, so running out of 64 tries is next to impossible.
    for (int tries = 0; tries < 64; ++tries) {
      Scalar r{};
      crypto_core_ed25519_scalar_random(r.data());
      const Point big_r = times_base(r);
      // Scalars are little-endian, so the low bit of byte 0 tells odd from even.
      if (weak == kOrderTwo && (challenge(big_r, weak, json)[0] & 1)) continue;
      EXPECT_FALSE(ed25519_verify_strict(weak, bytes_of(json), make_signature(big_r, r)));
      break;
    }
    // Such a key is also stopped at decoding, so it can't come in through a rotation.
    EXPECT_FALSE(decode_public_key(base64_encode(weak)));
  }
}

TEST_F(StrictSignatures, MixedOrderKeyIsAccepted) {
  // A = aB + T with T of order two: [S]B - [k]A = R when k is even.
  const RawKey prime = raw_key();
  Point mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), prime.point.data(), kOrderTwo.data()), 0);
  std::optional<Signature> sig;
  for (int tries = 0; tries < 128 && !sig; ++tries) {
    Scalar r{};
    crypto_core_ed25519_scalar_random(r.data());
    const Point big_r = times_base(r);
    const Scalar k = challenge(big_r, mixed, json);
    // An odd k would leave T over: [S]B - [k]A gives R + T, which differs from R, and a verifier
    // without the cofactor refuses it.
    if (k[0] & 1) continue;
    Scalar ka{}, s{};
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), prime.secret.data());
    // S = r + k·a, with a the secret of the prime-order part; T adds nothing to S because even
    // multiples of it vanish.
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    sig = make_signature(big_r, s);
  }
  ASSERT_TRUE(sig);
  const auto pk = decode_public_key(base64_encode(mixed));
  ASSERT_TRUE(pk) << "a mixed-order key is a usable key";
  // The key has an order-two part but is not itself of small order, so the strict check lets it
  // through when the equation holds exactly.
  EXPECT_TRUE(ed25519_verify_strict(mixed, bytes_of(json), *sig));
  const PublicKey keys[] = {*pk};
  auto got = verify_manifest(json, sig_text(*sig), keys, 0);
  EXPECT_TRUE(got) << got.error().text();
}

}  // namespace
}  // namespace ov
