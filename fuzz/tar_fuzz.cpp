// The tar reader on arbitrary input. The first byte chooses: 0, the rest is
// a tar stream walked member by member with every content read; otherwise
// the rest is compressed and unpacked as a client archive through the
// member rules with a small limit.
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/posix_io.h"
#include "formats/archive.h"
#include "formats/tar.h"

namespace {

class Bytes final : public ov::ByteSource {
 public:
  Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  ov::expected<std::size_t, ov::IoError> read(std::uint8_t* buf, std::size_t cap) override {
    const std::size_t k = std::min(cap, n_ - pos_);
    std::memcpy(buf, p_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) {
    Bytes source(data + 1, size - 1);
    ov::TarReader tar(source);
    std::uint8_t buf[4096];
    for (int members = 0; members < 10000; ++members) {
      auto m = tar.next();
      if (!m || !*m) break;
      (void)ov::parse_tar_mode((*m)->mode_field);
      for (;;) {
        auto r = tar.read(buf, sizeof buf);
        if (!r || *r == 0) break;
      }
    }
    return 0;
  }
  std::vector<std::uint8_t> z(ZSTD_compressBound(size - 1));
  const std::size_t n = ZSTD_compress(z.data(), z.size(), data + 1, size - 1, 1);
  if (ZSTD_isError(n)) return 0;
  ov::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) return 0;
  if (!ov::write_all(fd.get(), std::span(z.data(), n)) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return 0;
  ov::ClientList list;
  (void)ov::unpack_archive(fd.release(), 1 << 16, ov::ignore_folder(), ov::hash_member(list));
  return 0;
}
