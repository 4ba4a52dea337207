// verify_manifest on arbitrary bytes. The first input byte picks the mode:
// even signs the rest with the base key, so that the readers and every field
// rule are reached; odd takes the last 64 bytes as the signature, so that the
// unverified rotation path is reached. An accepted manifest must survive a
// write and re-read unchanged.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest/manifest.h"
#include "manifest/signing.h"
#include "release_signing.h"

namespace {

const ov::test::SigningKey& base_key() {
  static const ov::test::SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return ov::test::signing_key_from_seed(seed);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string manifest, signature;
  if ((data[0] & 1) == 0) {
    manifest = input;
    signature = ov::test::sign_text(base_key(), manifest);
  } else {
    const std::size_t cut = input.size() >= 64 ? input.size() - 64 : 0;
    manifest = input.substr(0, cut);
    signature = input.substr(cut);
  }
  const ov::PublicKey keys[] = {base_key().public_key};
  auto m = ov::verify_manifest(manifest, signature, keys, data[0] >> 4);
  if (m) {
    auto back = ov::parse_raw_manifest(ov::write_raw_manifest(*m));
    if (!back || !(*back == *m)) std::abort();
  } else if (m.error().text().empty()) {
    std::abort();
  }
  return 0;
}
