// Writes the seed corpora of the blob index, pack index and tar fuzz
// targets into the folder given (fuzz/corpus). Run by hand when the formats
// change: build target formats_seed_gen, then run it with the corpus folder.
#include <filesystem>
#include <iostream>

#include "release_builder.h"
#include "tar_writer.h"

namespace fs = std::filesystem;
using namespace ov;

namespace {

// The mode becomes the first byte of the file, which the fuzz target reads to choose how to treat
// the rest. It is a raw byte value, so 0 writes a NUL and not the digit '0'.
void seed(const fs::path& dir, const std::string& name, char mode, const std::string& body) {
  fs::create_directories(dir);
  test::write_file(dir / name, std::string(1, mode) + body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: formats_seed_gen <corpus folder>\n";
    return 2;
  }
  const fs::path corpus = argv[1];
  auto release =
      test::build_release({{"a/b.txt", "bee"}, {"a/c", std::string(300, 'c'), BlobCodec::Deflate}, {"e", ""}});

  const fs::path bi = corpus / "blob_index";
  seed(bi, "release.zst", 0, release.blob_index);
  seed(bi, "release.json", 1, release.blob_index_json);
  // Mode 2 carries the same JSON as mode 1, but the blob index target then applies its 4096-byte
  // limit.
  seed(bi, "small-limit.json", 2, release.blob_index_json);
  // As a zstd window descriptor, 0x89 has exponent 17 and mantissa 1: 2^27 bytes plus one eighth,
  // or 144 MiB.
  seed(bi, "window-too-large.zst", 0, test::zstd_with_window_descriptor(release.blob_index_json, 0x89));
  seed(bi, "dictionary.zst", 0, test::zstd_with_dictionary_id(release.blob_index_json, 9));
  seed(
      bi, "array-form.json", 1,
      R"([1,[["index.bin","i","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",5],["patch-1.idx","p",)"
      R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",7]],[["x","","",0,1,1,"base-0.pack",6]]])");

  const fs::path pi = corpus / "pack_index";
  seed(pi, "release.idx", 0, release.index_bin);
  seed(pi, "empty.idx", 0, test::to_string(encode_index(PackIndex{})));
  // The index must hold at least 32 bytes, or the unsigned subtraction wraps and nothing is cut.
  std::string body = release.index_bin.substr(0, release.index_bin.size() - 32);
  seed(pi, "release-unsealed", 1, body);
  // The explicit length keeps the NUL bytes; without it the string would end after the fifth byte.
  seed(pi, "huge-counts", 1, std::string("OPKI\x01\x00\xff\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x10", 18));

  const fs::path tar = corpus / "tar";
  test::TarWriter w;
  // The 600-byte body runs into a second 512-byte tar block, leaving 424 bytes of padding to skip.
  w.folder("bin/").file("bin/game", "elf", 0755).file("data/a", std::string(600, 'a'));
  test::TarEntry gnu = test::TarEntry::file("x", "long");
  // At 125 characters, this name cannot fit the 100-byte name field of a tar header.
  gnu.long_name = std::string(120, 'n') + "/file";
  gnu.gnu_magic = true;
  test::TarEntry pax = test::TarEntry::file("y", "pax");
  pax.pax_path = "pax/path";
  // Matches the three bytes of the body "pax".
  pax.pax_size = 3;
  test::TarEntry b256 = test::TarEntry::file("z", "base-256");
  b256.base256_size = true;
  test::TarEntry prefixed = test::TarEntry::file("name", "prefixed");
  prefixed.prefix = "pre/fix";
  w.add(gnu).add(pax).add(b256).add(prefixed);
  seed(tar, "forms.tar", 0, w.finish());
  seed(tar, "forms-archive", 1, w.finish());
  test::TarWriter odd;
  // In tar, type '2' is a symbolic link and 'g' a pax global header.
  odd.add(test::TarEntry::of_type('2', "link")).add(test::TarEntry::of_type('g', "global")).file("./dot", "");
  seed(tar, "refused-archive", 1, odd.finish());
  seed(tar, "no-end.tar", 0, test::TarWriter().file("f", "x").finish(false));
  std::cout << "seeds written to " << corpus << "\n";
  return 0;
}
