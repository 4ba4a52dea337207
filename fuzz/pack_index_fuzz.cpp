// The pack index reader on arbitrary input. An odd first byte has the rest
// sealed with a correct trailer first, so the fuzzer gets past the digest
// check into the tables. An index that reads must encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/hash.h"
#include "formats/pack_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) {
    const auto d = ov::sha256(std::span<const std::uint8_t>(bytes));
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  auto index = ov::parse_index(bytes);
  if (index && ov::encode_index(*index) != bytes) std::abort();
  return 0;
}
