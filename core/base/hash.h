// SHA-256 through OpenSSL and the hexadecimal text form of digests. A
// program that links this has OpenSSL set up before main and never torn down
// at exit, so threads still running when it ends may go on using it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ov {

// The one 32-byte value: digests, certificate pins and Ed25519 keys alike.
using Bytes32 = std::array<std::uint8_t, 32>;
using Sha256Digest = Bytes32;

// Hashes a digest for unordered containers: its bytes are uniformly
// distributed already, so the first word of it will do.
struct DigestHash {
  std::size_t operator()(const Sha256Digest& digest) const noexcept {
    std::size_t h;
    std::memcpy(&h, digest.data(), sizeof h);
    return h;
  }
};

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// 64 lowercase hex characters to 32 bytes; anything else gives nothing.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();  // the hasher may be reused after reset()
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Constant-time comparison of equal-length byte strings.
bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ov
