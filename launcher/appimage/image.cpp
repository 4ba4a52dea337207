/*
 * Opens the running program's own file and measures the ELF at its head to find where the squashfs
 * starts. The file's size is taken before the measuring, because the end found is checked against
 * it. The first step that fails ends the whole, so a half-filled Image is not returned.
 */
#include "appimage/image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/try.h"

namespace ov::appimage {

namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// a + b * c, or kNoEnd when it does not fit: a damaged header must not wrap
// around to a small offset.
std::uint64_t end_of(std::uint64_t start, std::uint64_t count, std::uint64_t each) {
  // Divides rather than multiplies, so the test itself cannot overflow; a zero entry size is let
  // past to avoid dividing by zero.
  if (each != 0 && count > (kNoEnd - start) / each) return kNoEnd;
  return start + count * each;
}

Result<std::string> own_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size())
    return fail_errno("cannot find the image's own path", errno);
  // readlink adds no terminator, so its count alone gives the length.
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

Result<std::uint64_t> elf_end(int fd, std::uint64_t file_size) {
  Elf64_Ehdr header{};
  OV_TRY(read_exact_at(fd, &header, sizeof header, 0));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(RuntimeError::Kind::BadImage, "its runtime is not a 64-bit little-endian ELF program");
  // Ten section headers of 64 bytes at offset 1000 end at 1640; a last segment ending at 1200
  // leaves that as it is.
  std::uint64_t end = end_of(header.e_shoff, header.e_shnum, header.e_shentsize);
  if (header.e_phentsize < sizeof(Elf64_Phdr) && header.e_phnum > 0)
    return fail(RuntimeError::Kind::BadImage, "its runtime's program headers are malformed");
  // Once the end is kNoEnd no segment can raise it, and the size check below refuses it.
  for (std::uint64_t i = 0; i < header.e_phnum && end != kNoEnd; ++i) {
    Elf64_Phdr segment{};
    OV_TRY(read_exact_at(fd, &segment, sizeof segment, end_of(header.e_phoff, i, header.e_phentsize)));
    end = std::max(end, end_of(segment.p_offset, 1, segment.p_filesz));
  }
  if (end > file_size)
    return fail(RuntimeError::Kind::BadImage, "it is cut short inside its runtime (" + std::to_string(file_size) +
                                                  " bytes, the runtime needs " +
                                                  (end == kNoEnd ? std::string("more") : std::to_string(end)) + ")");
  return end;
}

Result<Image> open_own_image() {
  Image image;
  image.file = OV_TRY(open_file("/proc/self/exe", O_RDONLY));
  image.path = OV_TRY(own_path());
  struct stat st {};
  if (::fstat(image.file.get(), &st) != 0) return fail_errno("cannot read the image", errno);
  image.size = static_cast<std::uint64_t>(st.st_size);
  image.offset = OV_TRY(elf_end(image.file.get(), image.size));
  return image;
}

}  // namespace ov::appimage
