// glibc has arc4random only from 2.36, and the static libstdc++ of the
// shipping build calls it (std::random_device): defined here over getrandom
// (glibc 2.25), the program also runs on the glibc of Ubuntu 22.04 (2.35) and
// Fedora 35 (2.34). Built into the shipping build only, whose link takes it
// ahead of libc's.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();  // as glibc's does: the function has no way to report a failure
    }
  }
  return value;
}
