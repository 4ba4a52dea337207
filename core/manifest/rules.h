// The value rules a release manifest must pass before any of it is used.
// They also guard values from elsewhere (download host lists, blob-index
// file references, pack-index pack names).
//
// Every rule is pure and reports one fixed message, chosen by its first
// failing test. Text rules give the bare message; field rules give a
// ManifestError of the Malformed kind carrying it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "errors/manifest_error.h"
#include "manifest/manifest.h"

namespace ov {

using RuleResult = ov::expected<void, ManifestError>;
using TextRuleResult = std::optional<std::string>;  // nothing: passes

// An absolute "https://" URL with a host, no credentials, no query or
// fragment, and no path piece that climbs out of its directory.
TextRuleResult check_https_url(std::string_view text);
// A path relative to a download host: path bytes only, no empty, "." or
// ".." piece.
TextRuleResult check_relative_path(std::string_view text);
// check_https_url, and the text ends in '/'.
TextRuleResult check_dir_url(std::string_view text);

// url (https or relative, behind "file url: "), sha256, size 1..2^40.
RuleResult check_file_ref(const FileRef& file);

// An absent pin passes; a present one must be canonical base64 of 32 bytes.
RuleResult check_pin_field(const std::optional<std::string>& pin, std::string_view name);

// Put "mirrors: ", "moved_to: " or "discord_url: " in front of a text
// rule's message.
RuleResult prefix_mirrors_error(const TextRuleResult& message);
RuleResult prefix_moved_to_error(const TextRuleResult& message);
RuleResult prefix_discord_url_error(const TextRuleResult& message);

// True when some byte is not a to z, 0 to 9, '_' or '-'.
bool has_bad_name_char(std::string_view text);
// 1 to 64 name bytes, else "invalid platform name".
RuleResult check_platform_name(std::string_view name);

// Names Windows reserves for devices (con, prn, aux, nul, conin$, conout$,
// com0-9, lpt0-9 and their superscript forms), judged on the part before
// the first '.'.
bool is_reserved_device_name(std::string_view text);

RuleResult check_pack_name(std::string_view name);
// The music path rule ("invalid music path").
RuleResult check_music_path(std::string_view path);

RuleResult validate_assets(const AssetSet& assets);
RuleResult validate_status_message(std::string_view message);

// A DNS name (one trailing '.' allowed) or a plain dotted-quad IPv4
// address; the short, octal and hexadecimal IPv4 forms are refused.
bool is_dns_name_or_ipv4(std::string_view text);
RuleResult validate_endpoints(const Endpoints& endpoints);

}  // namespace ov
