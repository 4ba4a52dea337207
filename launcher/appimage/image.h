// The image this runtime heads: its own file, opened once through
// /proc/self/exe (so a new image renamed over the path later, as the
// launcher's own update does, changes nothing for this run), its path, and
// the byte where its squashfs begins.
//
// The file is an ELF program followed by the squashfs; the squashfs starts
// where the ELF ends, the larger of the section table's end and the last
// segment's end, as a type 2 image has it.
#pragma once
#include <cstdint>
#include <string>

#include "appimage/runtime_error.h"
#include "appimage/system.h"

namespace ov::appimage {

struct Image {
  Fd file;
  std::string path;  // absolute, as the kernel resolved it
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // where the squashfs begins
};

// This process's own image. An ELF header it cannot read, or one that ends
// past the file, is a damaged image.
Result<Image> open_own_image();

// Where the ELF program in `fd` ends: the offset of what follows it.
Result<std::uint64_t> elf_end(int fd, std::uint64_t file_size);

}  // namespace ov::appimage
