// The subset of the WHATWG URL Standard that the launcher needs: parsing of
// absolute URLs (special schemes fully, others as the standard does), hosts
// with IDNA (ICU's UTS #46 as the standard configures it), IPv4 in every form the standard takes and IPv6
// literals. "No query" stays apart from "empty query", likewise fragments.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace ov {

enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "a cannot-be-a-base URL doesn’t have a host to set",
// "URLs more than 4 GB are not supported".
std::string_view url_error_text(UrlError e);

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded as serialised
  std::string password;  // empty when absent
  bool has_password = false;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: domain in ASCII lower case, dotted IPv4, "[…]" IPv6
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;  // absent when not written or equal to the default
  std::string path;                   // serialised ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  std::optional<std::uint16_t> port_or_default() const;
  std::string href() const;  // the serialisation
};

ov::expected<Url, UrlError> parse_url(std::string_view text);

// The tuple origin of a URL with a special scheme other than "file".
struct Origin {
  std::string scheme;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> url_origin(const Url& url);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ov
