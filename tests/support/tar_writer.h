// A tar writer for tests: any type byte, ustar prefixes, GNU long-name and
// pax records, base-256 sizes and deliberately broken fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::test {

struct TarEntry {
  char type = '0';
  std::string name;  // the header's name field (cut to 100 bytes)
  std::string content;
  std::uint32_t mode = 0644;
  std::optional<std::string> prefix;         // the ustar prefix field
  std::optional<std::string> long_name;      // a GNU 'L' record before the header
  std::optional<std::string> pax_path;       // a pax 'x' record with "path"
  std::optional<std::uint64_t> pax_size;     // and/or "size"
  std::optional<std::string> pax_raw;        // a pax record body written as is
  std::optional<std::uint64_t> header_size;  // the size field, when it must differ from the content
  bool base256_size = false;
  std::optional<std::string> mode_field;  // 8 raw bytes for the mode field
  std::optional<std::string> size_field;  // 12 raw bytes for the size field
  bool bad_checksum = false;
  bool gnu_magic = false;  // "ustar  \0" instead of "ustar\0" "00"

  static TarEntry file(std::string name, std::string content, std::uint32_t mode = 0644) {
    TarEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.mode = mode;
    return e;
  }
  static TarEntry folder(std::string name) {
    TarEntry e;
    e.type = '5';
    e.name = std::move(name);
    e.mode = 0755;
    return e;
  }
  static TarEntry of_type(char type, std::string name) {
    TarEntry e;
    e.type = type;
    e.name = std::move(name);
    return e;
  }
};

class TarWriter {
 public:
  TarWriter& add(const TarEntry& entry);
  TarWriter& file(std::string name, std::string content, std::uint32_t mode = 0644) {
    return add(TarEntry::file(std::move(name), std::move(content), mode));
  }
  TarWriter& folder(std::string name) { return add(TarEntry::folder(std::move(name))); }
  // Appends raw bytes (to build broken archives).
  TarWriter& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  // The archive, with the two zero blocks of its end unless told otherwise.
  std::string finish(bool end_marker = true) const;

 private:
  void header(const TarEntry& e, char type, std::string_view name, std::uint64_t size);
  std::string out_;
};

// One pax record, "<len> key=value\n".
std::string pax_record(std::string_view key, std::string_view value);

// One Zstandard frame of the bytes.
std::string zstd_compress(std::string_view bytes, int level = 3);
// A frame whose header names a window of (1 << log) + mantissa/8 of it;
// the content is compressed with a window of 2^27 at most.
std::string zstd_with_window_descriptor(std::string_view bytes, std::uint8_t descriptor);
// The bytes compressed, with a dictionary id named in the frame header.
std::string zstd_with_dictionary_id(std::string_view bytes, std::uint32_t dict_id);

}  // namespace ov::test
