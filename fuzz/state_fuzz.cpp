// The state file reader on arbitrary bytes. A usable state must write out
// and read back as the same state, and write out the same way again: what
// the store holds in memory is what it finds on disk.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)ov::pending_path_ok(input);
  auto state = ov::parse_state(input);
  if (!state) return 0;
  auto text = ov::serialize_state(*state);
  if (!text) std::abort();  // everything the reader accepts can be written
  auto back = ov::parse_state(*text + "\n");
  if (!back || !(*back == *state)) std::abort();
  auto again = ov::serialize_state(*back);
  if (!again || *again != *text) std::abort();
  return 0;
}
