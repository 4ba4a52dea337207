/*
 * Parses absolute URLs into normalised components and writes them back as text. parse_url decodes
 * and cleans the input, then hands it to a one-use state machine that walks it one code point at a
 * time. Host text goes through parse_host, which chooses between IPv6, opaque, IPv4 and domain
 * forms, with ICU doing the international names. Components are percent-encoded while parsing, so
 * href() only has to join them. Failures come back as a UrlError, and no base URL is supported.
 */
#include "base/url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text.h"

namespace ov {

namespace {

// Lies above 0x10ffff, so it equals no decoded character. The encode sets would match it, so
// callers test for it before encoding.
constexpr char32_t kEof = 0xffffffff;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Expects a character that passed is_ascii_hex; anything else gives a meaningless number.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// The percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(char32_t c) { return c <= 0x1f || c > 0x7e; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Holds '#' but not the backtick: a backtick stays as it is in a query and becomes %60 in a
// fragment.
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Encodes the UTF-8 bytes, not the code point, so U+00E9 becomes %C3%A9. No set contains '%', so
// escapes already in the input are not encoded twice.
void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    append_utf8(out, c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0a:
    case 0x0d:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Adds '%', which opaque hosts may keep but a decoded domain may not.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// Accepts "C|" as well as "C:"; path_state_step rewrites the bar when such a segment comes first
// in a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // The spellings with escapes are 4 or 6 bytes long, so other segments skip the copy below.
  if (s.size() != 4 && s.size() != 6) return false;
  std::string lower(s);
  for (auto& ch : lower) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Gives one element per code point, so the parser can step backwards by simple index arithmetic.
std::u32string decode_input(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out += next_scalar(text, i);
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// ---- hosts -------------------------------------------------------------

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// Takes the text between the brackets. Pieces are stored from the left, then those after a "::"
// are moved to the right end. For "2001:db8::1" the 1 is first stored in address[3] with compress
// at 3, and a single swap puts it in address[7]; the result prints as "[2001:db8::1]".
ov::expected<ParsedHost, UrlError> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  const auto fail = ov::unexpected(UrlError::InvalidIpv6Address);

  if (at(p) == ':') {
    // A leading colon is allowed only as half of "::".
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Guards the array: eight pieces are stored and there is still input.
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // With a second "::" the number of zeros each stands for would be undecidable.
      if (compress != -1) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // A dotted address fills two pieces, so it has to begin at piece 6 or earlier.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // Refuses a leading zero, so "01" is an error while "0" is fine.
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      // The inner loop ran to the end of the input, so a dotted part can only come last.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon is an error; in "1::" the second colon is still ahead and the main
      // loop handles it.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The number of pieces stored after the "::". They are swapped from the last one backwards, so
    // the zeros end up in the gap.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1, so a lone zero piece is written out, and the strict comparison keeps
    // the first of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string text = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      // Elsewhere the previous piece has already written one colon; at the start both are needed.
      text += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    text += fmt::format("{:x}", address[i]);
    if (i != 7) text += ':';
  }
  text += ']';
  ParsedHost host;
  host.kind = HostKind::Ipv6;
  host.text = std::move(text);
  host.ipv6 = address;
  return host;
}

// Values past 2^32 only matter as "too large", so they saturate.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// A prefix selects the base, so "127", "0x7f" and "0177" are all 127. A bare "0x" counts as 0, and
// "08" fails because 8 is no octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the next multiplication by 16 or less well inside 64 bits,
    // however long the text is.
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

// Returns at least one part, so back() is valid on the result. "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough even if they do not parse: a name ending in "09" goes on to parse_ipv4
  // and is refused there, not accepted as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

ov::expected<ParsedHost, UrlError> parse_ipv4(std::string_view domain) {
  const auto fail = ov::unexpected(UrlError::InvalidIpv4Address);
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail;
  std::uint64_t ipv4 = numbers.back();
  // Number i goes into byte i counted from the top: 127 shifted by 24, plus 1, gives 0x7f000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  ParsedHost host;
  host.kind = HostKind::Ipv4;
  host.ipv4 = static_cast<std::uint32_t>(ipv4);
  host.text = fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
  return host;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    // A '%' without two hex digits after it is copied as it is.
    if (c0 == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c0);
    }
  }
  return out;
}

bool is_bare_ace_prefix(std::string_view label) {
  return label.size() == 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-';
}

bool has_punycode_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && is_bare_ace_prefix(label.substr(0, 4))) return true;
  }
  return false;
}

std::string ascii_lowered(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
  return s;
}

bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

// UTS #46 as URLs use it: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. ICU cannot switch off CheckHyphens or
// VerifyDnsLength, so their findings are dropped from the result instead.
// Never closed: threads that outlive main may still be reading a URL while
// the exit handlers run.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) std::abort();  // only when ICU's data is missing: no host could ever be read
    return opened;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Runs one ICU conversion (a whole name or one label) and returns the
// result with the errors URLs care about.
template <typename Convert>
std::pair<std::string, std::uint32_t> run_uts46(std::string_view input, Convert convert) {
  // A first guess at the size. If it is too small, ICU reports the length it needs and the
  // conversion runs again.
  std::string out(input.size() * 4 + 16, '\0');
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = convert(uts46(), input.data(), static_cast<int32_t>(input.size()), out.data(),
                              static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // A failed call leaves no usable output, so it is reported as an error bit that the ignore
    // mask does not drop.
    if (U_FAILURE(status)) return {std::string(), UIDNA_ERROR_DISALLOWED};
    out.resize(static_cast<std::size_t>(n));
    return {std::move(out), info.errors & ~kIgnoredIdnaErrors};
  }
}

// ICU refuses a label that is the bare "xn--" prefix, which the URL rules
// keep as it is. Only when the whole name failed on an ACE label is it
// converted again label by label, keeping each bare prefix.
ov::expected<std::string, UrlError> domain_to_ascii_by_label(const std::string& domain) {
  // Begins with one empty label so that back() is valid before the first separator.
  std::vector<std::string> labels(1);
  std::size_t i = 0;
  while (i < domain.size()) {
    const std::size_t at = i;
    if (is_label_separator(next_scalar(domain, i))) {
      labels.emplace_back();
    } else {
      // Copies the original bytes of the character, leaving the mapping to ICU.
      labels.back().append(domain, at, i - at);
    }
  }
  std::string result;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k > 0) result += '.';
    if (is_bare_ace_prefix(labels[k])) {
      result += "xn--";
      continue;
    }
    auto [ascii, errors] = run_uts46(labels[k], uidna_labelToASCII_UTF8);
    if (errors != 0) return ov::unexpected(UrlError::IdnaError);
    result += ascii;
  }
  return result;
}

ov::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names need only lower case. Those with an "xn--" label still go to ICU, which
  // checks the encoded part.
  if (ascii && !has_punycode_label(domain)) return ascii_lowered(domain);
  auto [result, errors] = run_uts46(domain, uidna_nameToASCII_UTF8);
  if (errors == 0) return std::move(result);
  // Goes label by label only if the bits left are these two; with any other error the name is
  // refused.
  if ((errors & ~(UIDNA_ERROR_INVALID_ACE_LABEL | UIDNA_ERROR_PUNYCODE)) == 0) return domain_to_ascii_by_label(domain);
  return ov::unexpected(UrlError::IdnaError);
}

ov::expected<ParsedHost, UrlError> parse_opaque_host(std::u32string_view in) {
  for (char32_t c : in) {
    if (is_forbidden_host_code_point(c)) return ov::unexpected(UrlError::InvalidDomainCharacter);
  }
  ParsedHost host;
  host.kind = in.empty() ? HostKind::Empty : HostKind::Opaque;
  for (char32_t c : in) percent_encode(host.text, c, in_c0_control_set);
  return host;
}

// The order matters: brackets are tested first because they mean IPv6 under every scheme, and IPv4
// is tested only after decoding and mapping, when the final digits are known.
ov::expected<ParsedHost, UrlError> parse_host(std::u32string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return ov::unexpected(UrlError::InvalidIpv6Address);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(in);
  // Escapes are decoded before the name is mapped, so "ex%61mple" equals "example". Decoded bytes
  // that are not UTF-8 become U+FFFD.
  const std::string domain = lossy_utf8(percent_decode(utf8_of(in)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ov::unexpected(ascii.error());
  // Mapping may drop characters, so the result can be empty although the input was not.
  if (ascii->empty()) return ov::unexpected(UrlError::EmptyHost);
  // Checked on the mapped name, because decoding can bring in delimiters: "a%2Fb" holds a '/' by
  // now.
  for (char ch : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return ov::unexpected(UrlError::InvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  ParsedHost host;
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// ---- the basic URL parser ---------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Meant for a single run(), which moves the finished Url out. state_ says how the character at
// ptr_ is read, and the buffers collect a component until its delimiter arrives; each state
// empties the buffer it used before the next one relies on it.
class Parser {
 public:
  explicit Parser(std::u32string in) : in_(std::move(in)) {}

  ov::expected<Url, UrlError> run();

 private:
  // The index is signed because ptr_ may step back to -1. Positions outside the input on either
  // side give kEof.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? in_[static_cast<std::size_t>(i)] : kEof;
  }
  bool remaining_starts_with(char32_t c) const { return at(ptr_ + 1) == c; }
  bool special() const { return is_special_scheme(url_.scheme); }
  void set_host(ParsedHost&& h) {
    url_.host_kind = h.kind;
    url_.host = std::move(h.text);
    url_.ipv4 = h.ipv4;
    url_.ipv6 = h.ipv6;
  }
  void shorten_path() {
    if (url_.scheme == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }
  void path_state_step(char32_t c);

  std::u32string in_;
  std::ptrdiff_t ptr_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  // Finished segments without their slashes, joined at the end of run(). An opaque path is written
  // straight to url_.path instead.
  std::vector<std::string> path_;
  std::u32string buf_;   // raw code points: scheme, authority, host and port
  std::string pbuf_;     // a path segment, already percent-encoded
  std::u32string qbuf_;  // the query before it is encoded
  bool at_sign_seen_ = false;
  // While set, a colon belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

ov::expected<Url, UrlError> Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  // Each pass handles one character and then moves on by one. A state that does --ptr_ therefore
  // has the same character read again by the next state. The end of input is handled as a
  // character too, kEof, so that open components are closed.
  for (;;) {
    const char32_t c = at(ptr_);
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buf_ += ascii_lower(c);
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --ptr_;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buf_ += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme = utf8_of(buf_);
          buf_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            // Steps over the slash just seen; the next state looks at the character after it.
            state_ = State::PathOrAuthority;
            ++ptr_;
          } else {
            url_.opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          buf_.clear();
          state_ = State::NoScheme;
          ptr_ = -1;
        }
        break;

      case State::NoScheme:
        // Without a base URL nothing relative can be resolved.
        return ov::unexpected(UrlError::RelativeUrlWithoutBase);

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++ptr_;
        } else {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          --ptr_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Extra slashes of either kind are skipped here.
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --ptr_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --ptr_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the credentials, so it is put back encoded:
          // "a@b@host" gives the username "a%40b".
          if (at_sign_seen_) buf_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t cp : buf_) {
            // Only the first colon splits name from password; later ones are encoded, so "u:p:q@h"
            // has the password "p%3Aq".
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username, cp, in_userinfo_set);
          }
          buf_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buf_.empty()) return ov::unexpected(UrlError::EmptyHost);
          ptr_ -= static_cast<std::ptrdiff_t>(buf_.size()) + 1;
          buf_.clear();
          state_ = State::Host;
        } else {
          buf_ += c;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buf_.empty()) return ov::unexpected(UrlError::EmptyHost);
          auto host = parse_host(buf_, !special());
          if (!host) return ov::unexpected(host.error());
          set_host(std::move(*host));
          buf_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Steps back so that PathStart sees the delimiter itself.
          --ptr_;
          if (special() && buf_.empty()) return ov::unexpected(UrlError::EmptyHost);
          auto host = parse_host(buf_, !special());
          if (!host) return ov::unexpected(host.error());
          set_host(std::move(*host));
          buf_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buf_ += c;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buf_ += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // A colon with no digits after it means no port.
          if (!buf_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buf_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so a long number cannot overflow, while leading zeros
              // are accepted.
              if (port > 65535) return ov::unexpected(UrlError::InvalidPort);
            }
            const auto def = default_port(url_.scheme);
            if (def && *def == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buf_.clear();
          }
          state_ = State::PathStart;
          --ptr_;
        } else {
          return ov::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          --ptr_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --ptr_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --ptr_;
          // Because of the step back above, the delimiter is read again by the next state; for a
          // drive letter it closes the segment held in pbuf_.
          const std::string as_text = utf8_of(buf_);
          if (is_windows_drive_letter(as_text)) {
            // A drive letter is the path's first segment, not a host.
            pbuf_ = as_text;
            buf_.clear();
            state_ = State::Path;
          } else if (buf_.empty()) {
            url_.host_kind = HostKind::Empty;
            url_.host.clear();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buf_, false);
            if (!host) return ov::unexpected(host.error());
            if (host->kind == HostKind::Domain && host->text == "localhost") {
              host->kind = HostKind::Empty;
              host->text.clear();
            }
            set_host(std::move(*host));
            buf_.clear();
            state_ = State::PathStart;
          }
        } else {
          buf_ += c;
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --ptr_;
        } else if (c == '?') {
          // Set before any text arrives, so a bare '?' is an empty query and not a missing one.
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --ptr_;
        }
        break;

      case State::Path:
        path_state_step(c);
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          percent_encode(url_.path, c, in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Encoding waits until the query is complete; special schemes also encode the
          // apostrophe.
          const auto set = special() ? in_special_query_set : in_query_set;
          for (char32_t q : qbuf_) percent_encode(*url_.query, q, set);
          qbuf_.clear();
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          }
        } else {
          qbuf_ += c;
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment, c, in_fragment_set);
        break;
    }
    // Tested before the increment: a state that stepped back from the end has ptr_ below n, so the
    // new state still gets its kEof.
    if (ptr_ >= n) break;
    ++ptr_;
  }

  if (!url_.opaque_path) {
    url_.path.clear();
    for (const auto& segment : path_) {
      url_.path += '/';
      url_.path += segment;
    }
  }
  // An empty password counts as none: "u:@h" keeps only the name.
  url_.has_password = !url_.password.empty();
  return std::move(url_);
}

void Parser::path_state_step(char32_t c) {
  const bool slash = c == '/' || (special() && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    // The dots are tested after encoding, which changes neither '.' nor '%', so "%2e%2e" is
    // recognised as well.
    if (is_double_dot(pbuf_)) {
      shorten_path();
      // When dots end the path, an empty segment keeps the final slash: "/a/b/.." gives "/a/",
      // while "/a/../b" gives "/b".
      if (!slash) path_.emplace_back();
    } else if (is_single_dot(pbuf_) && !slash) {
      path_.emplace_back();
    } else if (!is_single_dot(pbuf_)) {
      if (url_.scheme == "file" && path_.empty() && is_windows_drive_letter(pbuf_)) pbuf_[1] = ':';
      path_.push_back(pbuf_);
    }
    pbuf_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    }
  } else {
    percent_encode(pbuf_, c, in_path_set);
  }
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

}  // namespace

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlError::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only for a value that is none of the enumerators.
  return {};
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  // None means there was no authority at all, while an Empty host still writes the "//".
  if (host_kind != HostKind::None) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without this the empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  // Tests for presence, not content, so an empty query still prints its '?'.
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

ov::expected<Url, UrlError> parse_url(std::string_view text) {
  // Checked on the byte length before the decoded copy, four bytes per code point, is built.
  if (text.size() > UINT32_MAX) return ov::unexpected(UrlError::Overflow);
  std::u32string in = decode_input(text);
  std::size_t begin = 0, end = in.size();
  while (begin < end && is_c0_or_space(in[begin])) ++begin;
  while (end > begin && is_c0_or_space(in[end - 1])) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host, so the
  // parser does not meet them.
  for (std::size_t i = begin; i < end; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') cleaned += in[i];
  }
  return Parser(std::move(cleaned)).run();
}

std::optional<Origin> url_origin(const Url& url) {
  // Leaves ftp, http, https, ws and wss, each with a default port, so the dereference of
  // port_or_default() below has a value.
  if (!url.is_special() || url.scheme == "file") return std::nullopt;
  Origin o;
  o.scheme = url.scheme;
  o.host_kind = url.host_kind;
  o.host = url.host;
  o.port = *url.port_or_default();
  return o;
}

// "file" is special too, but has no port and gives nothing here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace ov
