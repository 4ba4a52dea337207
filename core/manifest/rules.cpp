/*
 * Decides whether the values of a release manifest are well formed: URLs, relative paths, digests,
 * sizes, pins, names, asset lists and endpoints. Text rules return a bare message or nothing, and
 * field rules turn such a message, labelled where needed, into a ManifestError through
 * malformed(). The larger rules are built from the smaller ones: validate_assets and
 * validate_endpoints call the name, path, file and URL rules and hand back the first failure. No
 * state is kept between calls, but the order of tests inside a rule counts: it picks the message,
 * and later steps lean on what earlier ones have ruled out.
 */
#include "manifest/rules.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"

namespace ov {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 40;

ov::unexpected<ManifestError> malformed(std::string message) {
  return ov::unexpected(ManifestError::malformed(std::move(message)));
}

// Plain ranges rather than std::isalnum, which follows the locale and must not be given a negative
// char. Bytes of non-ASCII text give false.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII without the space. The backslash is out because some URL parsers read it as '/'.
bool is_url_byte(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '\\'; }
// Neither '%' nor ':' is in the set, so a relative path can't hold a percent escape or a scheme.
bool is_path_byte(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '-' || c == '/';
}
bool is_name_byte(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-'; }
bool is_pack_name_byte(char c) { return is_name_byte(c) || c == '.'; }
bool is_label_byte(char c) { return is_ascii_alnum(c) || c == '-'; }

// Calls f on every piece of the text between '/' separators (empty pieces
// included); stops and gives false as soon as f does.
template <typename F>
bool each_piece(std::string_view text, char sep, F&& f) {
  // Text without a separator is one piece, and so is empty text. "a/" gives "a" and then "", so a
  // rule that refuses empty pieces also refuses a leading, doubled or trailing separator.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    if (!f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_dot_piece(std::string_view piece) { return piece == "." || piece == ".."; }

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

RuleResult prefix(std::string_view label, const TextRuleResult& message) {
  if (!message) return {};
  return malformed(fmt::format("{}: {}", label, *message));
}

// Every label all digits, or "0x"/"0X" and hex digits: a form some URL
// parsers read as an IPv4 number.
bool is_numeric_label(std::string_view label) {
  // An empty label isn't numeric, but a bare "0x" is: the loop below then finds no digit to object
  // to.
  bool digits = !label.empty();
  for (char c : label) digits = digits && is_digit(c);
  if (digits) return true;
  if (label.size() < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  for (char c : label.substr(2))
    if (!is_hex_digit(c)) return false;
  return true;
}

}  // namespace

TextRuleResult check_https_url(std::string_view text) {
  if (text.empty() || text.size() > 2048) return "length is out of range";
  for (unsigned char c : text)
    if (!is_url_byte(c)) return "contains a character that isn't allowed";
  if (!text.starts_with(kHttps)) return "must be https";
  const std::string_view rest = text.substr(kHttps.size());
  if (!rest.empty() && rest.front() == '/') return "has no host";
  const std::size_t slash = rest.find('/');
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  // Tested on the raw text, since URL parsers commonly resolve "." and ".." and the parsed path
  // may no longer show them. The path still includes any query here, so "a?x/.." fails with this
  // message.
  if (!each_piece(path, '/', [](std::string_view p) { return !is_dot_piece(p); })) return "path leaves its directory";
  const std::string lowered = ascii_lower(path);
  // The escaped forms of '.', '/' and '\', which a server may decode after the piece test has
  // passed them. Lowering the path first lets "%2E" match as well.
  for (std::string_view escaped : {"%2e", "%2f", "%5c"})
    if (lowered.find(escaped) != std::string::npos) return "path leaves its directory";
  const auto url = parse_url(text);
  if (!url) return "is not a valid url";
  if (url->scheme != "https" || url->host_kind == HostKind::None || url->host.empty())
    return "must be https with a host";
  if (!url->username.empty()) return "must not carry credentials";
  if (!url->password.empty()) return "must not carry credentials";
  // Tests presence, not content: a bare trailing "?" is refused too.
  if (url->query) return "must not carry a query or fragment";
  if (url->fragment) return "must not carry a query or fragment";
  return std::nullopt;
}

TextRuleResult check_relative_path(std::string_view text) {
  if (text.size() > 2048) return "is too long";
  for (char c : text)
    if (!is_path_byte(c)) return "must be https or a relative path";
  if (!each_piece(text, '/', [](std::string_view p) { return !p.empty() && !is_dot_piece(p); }))
    return "path leaves its directory";
  return std::nullopt;
}

TextRuleResult check_dir_url(std::string_view text) {
  if (auto m = check_https_url(text)) return m;
  // back() needs non-empty text, which check_https_url has ensured by refusing length 0.
  if (text.back() != '/') return "must end in '/'";
  return std::nullopt;
}

RuleResult check_file_ref(const FileRef& file) {
  const TextRuleResult url_message =
      file.url.starts_with(kHttps) ? check_https_url(file.url) : check_relative_path(file.url);
  if (url_message) return malformed(fmt::format("file url: {}", *url_message));
  bool hex = file.sha256.size() == 64;
  for (char c : file.sha256) hex = hex && (is_digit(c) || (c >= 'a' && c <= 'f'));
  if (!hex) return malformed("sha256 must be 64 lowercase hex characters");
  if (file.size < 1 || file.size > kMaxFileSize) return malformed("file size is out of range");
  return {};
}

RuleResult check_pin_field(const std::optional<std::string>& pin, std::string_view name) {
  if (!pin) return {};
  // 32 bytes take 44 base64 characters, the last being '='. The canonical form gives each value a
  // single spelling.
  const auto bytes = base64_decode_canonical(*pin);
  if (!bytes || bytes->size() != 32)
    return malformed(fmt::format("{} must be a base64 SHA-256 value (32 bytes)", name));
  return {};
}

RuleResult prefix_mirrors_error(const TextRuleResult& message) { return prefix("mirrors", message); }
RuleResult prefix_moved_to_error(const TextRuleResult& message) { return prefix("moved_to", message); }
RuleResult prefix_discord_url_error(const TextRuleResult& message) { return prefix("discord_url", message); }

bool has_bad_name_char(std::string_view text) {
  for (char c : text)
    if (!is_name_byte(c)) return true;
  return false;
}

RuleResult check_platform_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || has_bad_name_char(name)) return malformed("invalid platform name");
  return {};
}

bool is_reserved_device_name(std::string_view text) {
  // With no '.', find gives npos and the whole text is the stem. "CON.pack" gives "con", while
  // ".con" gives an empty stem and isn't reserved.
  const std::string stem = ascii_lower(text.substr(0, text.find('.')));
  for (std::string_view reserved : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (stem == reserved) return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  if (tail.size() == 1) return is_digit(tail[0]);
  // The superscript digits one, two and three, each two bytes in UTF-8.
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

RuleResult check_pack_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 255;
  for (char c : name) ok = ok && is_pack_name_byte(c);
  // The && chain stops at the first false, so name[0] isn't read for an empty name. ".pack" itself
  // fails here because '.' can't come first.
  ok = ok && name.size() >= 5 && ((name[0] >= 'a' && name[0] <= 'z') || is_digit(name[0]));
  ok = ok && name.ends_with(".pack") && !is_reserved_device_name(name);
  if (!ok) return malformed("invalid pack name");
  return {};
}

RuleResult check_music_path(std::string_view path) {
  auto bad = [] { return malformed("invalid music path"); };
  if (path.size() > 1024) return bad();
  // next_scalar moves i forward; the loop has no step of its own. An empty path skips the loop and
  // is refused by the piece test below.
  for (std::size_t i = 0; i < path.size();) {
    const char32_t c = next_scalar(path, i);
    if (is_control(c)) return bad();
    // The c < 0x80 test must come before the cast: U+013A cut down to one byte would be 0x3A,
    // which is ':'.
    if (c < 0x80 && std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return bad();
  }
  // Windows drops a trailing '.' or space from a name, so "a." could land on "a". Directories are
  // tested like the file name, so "nul/a.ogg" fails.
  const bool pieces_ok = each_piece(path, '/', [](std::string_view p) {
    return !p.empty() && !is_dot_piece(p) && !p.ends_with('.') && !p.ends_with(' ') && !is_reserved_device_name(p);
  });
  if (!pieces_ok) return bad();
  return {};
}

RuleResult validate_assets(const AssetSet& assets) {
  if (assets.version != 0 && assets.packs.empty()) return malformed("assets has a version but no packs");
  // The views point into the strings of assets, which must stay unchanged during the call.
  std::unordered_set<std::string_view> names;
  for (const auto& pack : assets.packs) {
    if (auto ok = check_pack_name(pack.name); !ok) return ok;
    if (auto ok = check_file_ref(pack.file); !ok) return ok;
    if (!names.insert(pack.name).second) return malformed("two packs share a name");
  }
  std::unordered_set<std::string_view> paths;
  for (const auto& music : assets.music) {
    if (auto ok = check_music_path(music.path); !ok) return ok;
    if (auto ok = check_file_ref(music.file); !ok) return ok;
    if (!paths.insert(music.path).second) return malformed("two music files share a path");
  }
  // A second pass, because a directory may be listed after the file inside it. For "a/b/c.ogg" it
  // looks up "a" and then "a/b".
  for (const auto& music : assets.music) {
    const std::string_view path = music.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (paths.contains(path.substr(0, slash))) return malformed("a music path is the directory of another");
  }
  if (assets.blob_index)
    if (auto ok = check_file_ref(*assets.blob_index); !ok) return ok;
  return {};
}

RuleResult validate_status_message(std::string_view message) {
  // The limit counts bytes, while the loop judges whole code points and lets '\n' through as the
  // one control character.
  bool ok = message.size() <= 4096;
  for (std::size_t i = 0; ok && i < message.size();) {
    const char32_t c = next_scalar(message, i);
    ok = c == U'\n' || !is_control(c);
  }
  if (!ok) return malformed("status.message is invalid");
  return {};
}

bool is_dns_name_or_ipv4(std::string_view text) {
  // Only one dot goes: "a.b.." keeps an empty last label and is refused below.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::vector<std::string_view> labels;
  const bool labels_ok = each_piece(text, '.', [&](std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_label_byte(c)) return false;
    labels.push_back(label);
    return true;
  });
  if (!labels_ok) return false;
  bool all_digits = true;
  for (auto label : labels)
    for (char c : label) all_digits = all_digits && is_digit(c);
  // Some label holds a non-digit. With at most four labels, the name is refused if each could be
  // read as a number: "0x7f.1" fails, while "0x7g.1" passes because 'g' isn't hex. Five or more
  // labels can't be an IPv4 address.
  if (!all_digits) {
    if (labels.size() > 4) return true;
    for (auto label : labels)
      if (!is_numeric_label(label)) return true;
    return false;
  }
  if (labels.size() != 4) return false;
  bool all_zero = true, all_max = true;
  for (auto label : labels) {
    // A leading zero is refused because some parsers read "010" as octal 8. Three digits at most
    // keep value within 999, so it can't overflow.
    if (label.size() > 3 || (label.size() > 1 && label[0] == '0')) return false;
    unsigned value = 0;
    for (char c : label) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
    all_zero = all_zero && value == 0;
    all_max = all_max && value == 255;
  }
  return !all_zero && !all_max;
}

RuleResult validate_endpoints(const Endpoints& endpoints) {
  if (!is_dns_name_or_ipv4(endpoints.host))
    return malformed("endpoints.host must be a DNS name or dotted IPv4 address");
  if (endpoints.port == 0) return malformed("endpoints.port must be from 1 to 65535");
  const std::string_view panel = endpoints.panel_url;
  // Comes before the URL rule, so a URL that breaks both gets this message.
  if (panel.find('=') != std::string_view::npos) return malformed("endpoints.panel_url must not contain '='");
  if (auto m = check_https_url(panel)) return malformed(fmt::format("endpoints.panel_url: {}", *m));
  // Relies on check_https_url having passed: the prefix is there to cut, and no query or fragment
  // can follow the host.
  std::string_view host = panel.substr(kHttps.size());
  host = host.substr(0, host.find('/'));
  // Judges the host as written, without its port: "1.2.3:8443" is tested as "1.2.3" and refused. A
  // bracketed IPv6 host skips this test, having been accepted by parse_url.
  if (!host.starts_with('[') && !is_dns_name_or_ipv4(host.substr(0, host.find(':'))))
    return malformed("endpoints.panel_url: host must be a plain name");
  if (auto ok = check_pin_field(endpoints.login_pin, "endpoints.login_pin"); !ok) return ok;
  if (auto ok = check_pin_field(endpoints.panel_pin, "endpoints.panel_pin"); !ok) return ok;
  return {};
}

}  // namespace ov
