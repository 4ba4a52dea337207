/*
 * Writes tar archives field by field, so a test can make ordinary entries as well as odd or
 * malformed ones, and wraps bytes in zstd frames with chosen header values. TarWriter::add appends
 * optional extension entries, then the header and content, padding each part to whole blocks;
 * finish returns a copy with or without the end marker. The frame helpers compress normally and
 * then patch fixed header positions.
 */
#include "tar_writer.h"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

namespace ov::test {

namespace {

constexpr std::size_t kBlock = 512;

void octal(char* field, std::size_t width, std::uint64_t v) {
  // width - 1 digits and a NUL, as GNU tar writes them.
  std::string digits(width - 1, '0');
  // Fills from the right, three bits per digit: 0644 in width 8 becomes "0000644". Bits beyond
  // width - 1 digits are dropped, so a 12-byte size field holds values below 8 GiB.
  for (std::size_t i = width - 1; i-- > 0;) {
    digits[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = 0;
}

// 700 bytes get 324 more to reach 1024. The outer remainder makes an exact multiple add nothing
// instead of a whole block.
void pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

}  // namespace

std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts its own digits.
  const std::size_t body = key.size() + value.size() + 3;
  // The 3 above is the space, "=" and newline. For "path" and "a.txt" the body is 12: 13 fails
  // because 2 digits + 12 is 14, and 14 fits, giving "14 path=a.txt".
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

void TarWriter::header(const TarEntry& e, char type, std::string_view name, std::uint64_t size) {
  char b[kBlock] = {};
  // Names are cut at 100 bytes; a longer one needs long_name or pax_path to survive.
  std::memcpy(b, name.data(), std::min<std::size_t>(name.size(), 100));
  if (e.mode_field)
    std::memcpy(b + 100, e.mode_field->data(), std::min<std::size_t>(e.mode_field->size(), 8));
  else
    octal(b + 100, 8, e.mode);
  octal(b + 108, 8, 0);
  octal(b + 116, 8, 0);
  if (e.size_field) {
    std::memcpy(b + 124, e.size_field->data(), std::min<std::size_t>(e.size_field->size(), 12));
  } else if (e.base256_size) {
    // The top bit marks a binary size. Its eight bytes go big-endian into 128 to 135, and 125 to
    // 127 stay zero.
    b[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    octal(b + 124, 12, size);
  }
  octal(b + 136, 12, 0);
  b[156] = type;
  if (e.gnu_magic) {
    // Eight bytes cover the magic and version fields together, including the literal's closing
    // NUL.
    std::memcpy(b + 257, "ustar  ", 8);
  } else {
    std::memcpy(b + 257, "ustar", 6);
    std::memcpy(b + 263, "00", 2);
  }
  if (e.prefix && !e.gnu_magic) std::memcpy(b + 345, e.prefix->data(), std::min<std::size_t>(e.prefix->size(), 155));
  // The checksum is defined with its own field read as eight spaces, so this must follow every
  // other field's write. Bytes are summed unsigned, or values above 0x7f would count as negative.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (e.bad_checksum) sum += 1;
  char chk[8];
  // Six digits and a NUL, then a space. The largest sum, 512 * 255 = 130560, fits in six octal
  // digits.
  octal(chk, 7, sum);
  std::memcpy(b + 148, chk, 7);
  b[155] = ' ';
  out_.append(b, kBlock);
}

TarWriter& TarWriter::add(const TarEntry& e) {
  if (e.long_name) {
    // The GNU long name entry carries the name with a closing NUL and applies to the next header,
    // so it has to come first.
    std::string body = *e.long_name + '\0';
    header(TarEntry{}, 'L', "././@LongLink", body.size());
    out_ += body;
    pad(out_);
  }
  if (e.pax_path || e.pax_size || e.pax_raw) {
    std::string body;
    if (e.pax_path) body += pax_record("path", *e.pax_path);
    if (e.pax_size) body += pax_record("size", std::to_string(*e.pax_size));
    if (e.pax_raw) body += *e.pax_raw;
    header(TarEntry{}, 'x', "PaxHeaders/entry", body.size());
    out_ += body;
    pad(out_);
  }
  // header_size changes only the declared size; the content is still written and padded at its
  // real length.
  header(e, e.type, e.name, e.header_size.value_or(e.content.size()));
  out_ += e.content;
  pad(out_);
  return *this;
}

std::string TarWriter::finish(bool end_marker) const {
  std::string out = out_;
  // Two zero blocks end a tar archive. The stored bytes stay untouched, so entries can still be
  // added afterwards.
  if (end_marker) out.append(2 * kBlock, '\0');
  return out;
}

std::string zstd_compress(std::string_view bytes, int level) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

namespace {

// A frame with no content size and no checksum, so its header is the four
// magic bytes, the descriptor byte 0x00 and the window descriptor.
std::string frame_without_size(std::string_view bytes, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  // Without a content size zstd can't use its single-segment form, which would leave out the
  // window descriptor the callers patch.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  std::string out(ZSTD_compressBound(bytes.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t r;
  do {
    // Zero means the frame is fully flushed; a positive result means there is more to write.
    r = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
  } while (r != 0);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  // Guards the fixed positions: a zero descriptor puts the window byte at index 5, directly before
  // the first block.
  if (static_cast<unsigned char>(out[4]) != 0) throw std::runtime_error("unexpected frame header");
  return out;
}

}  // namespace

std::string zstd_with_window_descriptor(std::string_view bytes, std::uint8_t descriptor) {
  std::string out = frame_without_size(bytes, 20);
  // Changes only the declared window, not the blocks: 0x50, for example, declares 1 MiB.
  out[5] = static_cast<char>(descriptor);
  return out;
}

std::string zstd_with_dictionary_id(std::string_view bytes, std::uint32_t dict_id) {
  std::string out = frame_without_size(bytes, 20);
  // Dictionary_ID_flag 3: a 4-byte id follows the window descriptor.
  out[4] = static_cast<char>(0x03);
  std::string id(4, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((dict_id >> (8 * i)) & 0xff);
  // Index 6 follows the magic (0 to 3), the descriptor (4) and the window byte (5). The id is
  // little-endian.
  out.insert(6, id);
  return out;
}

}  // namespace ov::test
