#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

struct Accepted {
  const char* input;
  const char* href;
  HostKind kind;
};

// Inputs the parser must accept, with the serialisation it must give.
TEST(UrlParse, SerialisesAcceptedUrls) {
  const Accepted cases[] = {
      // scheme and host case, default path, default port dropped
      {"HTTPS://Example.COM", "https://example.com/", HostKind::Domain},
      {"https://example.com:443/", "https://example.com/", HostKind::Domain},
      {"https://example.com:0443/x", "https://example.com/x", HostKind::Domain},
      {"https://example.com:80/", "https://example.com:80/", HostKind::Domain},
      {"http://example.com:80/", "http://example.com/", HostKind::Domain},
      {"https://example.com:/", "https://example.com/", HostKind::Domain},
      {"wss://h:443", "wss://h/", HostKind::Domain},
      {"ftp://h:21/", "ftp://h/", HostKind::Domain},
      // leading and trailing C0 and space trimmed, tabs and newlines removed anywhere
      {" \t\x01https://h/a\n/b\r\t\x1f ", "https://h/a/b", HostKind::Domain},
      {"ht\ntps://h", "https://h/", HostKind::Domain},
      // special schemes: missing or extra slashes, backslashes
      {"https:h/x", "https://h/x", HostKind::Domain},
      {"https:////h/x", "https://h/x", HostKind::Domain},
      {"https:///h", "https://h/", HostKind::Domain},
      {"https:\\\\h\\a\\b", "https://h/a/b", HostKind::Domain},
      // credentials
      {"https://user:pass@h/", "https://user:pass@h/", HostKind::Domain},
      {"https://user:@h/", "https://user@h/", HostKind::Domain},
      {"https://:pass@h/", "https://:pass@h/", HostKind::Domain},
      {"https://@h/", "https://h/", HostKind::Domain},
      {"https://a@b@h/", "https://a%40b@h/", HostKind::Domain},
      {"https://u:p:q@h/", "https://u:p%3Aq@h/", HostKind::Domain},
      {"https://\xc3\xa9 x@h/", "https://%C3%A9%20x@h/", HostKind::Domain},
      // dot segments, including their percent-encoded spellings
      {"https://h/a/b/../c/./d", "https://h/a/c/d", HostKind::Domain},
      {"https://h/a/%2e%2E/b/%2E/c", "https://h/b/c", HostKind::Domain},
      {"https://h/a/.%2e/b/%2e./c", "https://h/c", HostKind::Domain},
      {"https://h/../../x", "https://h/x", HostKind::Domain},
      {"https://h/a/..", "https://h/", HostKind::Domain},
      {"https://h/a/.", "https://h/a/", HostKind::Domain},
      {"https://h/a/..?q", "https://h/?q", HostKind::Domain},
      {"https://h/..a/...", "https://h/..a/...", HostKind::Domain},
      {"https://h/%2e%2f", "https://h/%2e%2f", HostKind::Domain},
      {"https://h//a//", "https://h//a//", HostKind::Domain},
      // path, query and fragment percent-encode sets
      {"https://h/a b\"<>`{}|^", "https://h/a%20b%22%3C%3E%60%7B%7D|%5E", HostKind::Domain},
      {"https://host/a^b", "https://host/a%5Eb", HostKind::Domain},
      {"https://h/\xc3\xbc", "https://h/%C3%BC", HostKind::Domain},
      {"https://h/%zz%41", "https://h/%zz%41", HostKind::Domain},
      {"https://h/?a b\"<>'`{}", "https://h/?a%20b%22%3C%3E%27`{}", HostKind::Domain},
      {"foo://h/?a b'", "foo://h/?a%20b'", HostKind::Opaque},
      {"https://h/#a b\"<>`{}'#", "https://h/#a%20b%22%3C%3E%60{}'#", HostKind::Domain},
      {"https://h/?q?r#f?g", "https://h/?q?r#f?g", HostKind::Domain},
      // hosts: percent-decoding, IDNA, IPv4 normalisation
      {"https://%45xample.com/", "https://example.com/", HostKind::Domain},
      {"https://b\xc3\xbc"
       "cher.de/",
       "https://xn--bcher-kva.de/", HostKind::Domain},
      {"https://B%C3%9Ccher.DE/", "https://xn--bcher-kva.de/", HostKind::Domain},
      {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/", HostKind::Domain},
      {"https://XN--ZCA.de/", "https://xn--zca.de/", HostKind::Domain},
      {"https://\xef\xbc\xa5xample\xe3\x80\x82"
       "com/",
       "https://example.com/", HostKind::Domain},
      {"https://example.com./", "https://example.com./", HostKind::Domain},
      // symbols that the URL rules take and IDNA2008 would refuse, a bare ACE prefix, right-to-left labels
      {"https://%e2%98%83", "https://xn--n3h/", HostKind::Domain},
      {"https://\xe2\x98\x83.com/", "https://xn--n3h.com/", HostKind::Domain},
      {"https://\xf0\x9f\x92\xa9/", "https://xn--ls8h/", HostKind::Domain},
      {"https://xn--/", "https://xn--/", HostKind::Domain},
      {"https://XN--.\xe2\x98\x83/", "https://xn--.xn--n3h/", HostKind::Domain},
      {"https://\xd7\x90\xd7\x91.de/", "https://xn--4dbc.de/", HostKind::Domain},
      // beside a label that needs IDNA, plain ASCII labels keep the freedom DNS rules would take away
      {"https://-ab.\xc3\xbc/", "https://-ab.xn--tda/", HostKind::Domain},
      {"https://ab--cd.xn--tda/", "https://ab--cd.xn--tda/", HostKind::Domain},
      {"https://\xc3\xbc\xe3\x80\x82-X\xef\xbd\xa1y\xef\xbc\x8e/", "https://xn--tda.-x.y./", HostKind::Domain},
      {"https://a_b.c/", "https://a_b.c/", HostKind::Domain},
      {"https://0x7f.1/", "https://127.0.0.1/", HostKind::Ipv4},
      {"https://example.0x1g/", "https://example.0x1g/", HostKind::Domain},
      {"https://example.1a/", "https://example.1a/", HostKind::Domain},
      {"https://1.2.3.4./", "https://1.2.3.4/", HostKind::Ipv4},
      {"https://[::1]:8443/", "https://[::1]:8443/", HostKind::Ipv6},
      // non-special schemes: opaque hosts and paths, empty hosts
      {"foo://Ex%41mple/x", "foo://Ex%41mple/x", HostKind::Opaque},
      {"foo://h\xc3\xa9/", "foo://h%C3%A9/", HostKind::Opaque},
      {"foo://", "foo://", HostKind::Empty},
      {"foo:///x", "foo:///x", HostKind::Empty},
      {"foo://h:80", "foo://h:80", HostKind::Opaque},
      {"foo://[1::]/", "foo://[1::]/", HostKind::Ipv6},
      {"foo:/a/../b", "foo:/b", HostKind::None},
      {"foo:/", "foo:/", HostKind::None},
      {"foo:/.//x", "foo:/.//x", HostKind::None},
      {"foo:/..//x", "foo:/.//x", HostKind::None},
      {"foo:\\a\\b", "foo:\\a\\b", HostKind::None},
      {"mailto:Some One@example.com?x#y", "mailto:Some One@example.com?x#y", HostKind::None},
      {"data:\x7f\xc3\xa9/..", "data:%7F%C3%A9/..", HostKind::None},
      {"a+b-c.d:x", "a+b-c.d:x", HostKind::None},
      // file URLs
      {"file:///etc/hosts", "file:///etc/hosts", HostKind::Empty},
      {"file://localhost/etc", "file:///etc", HostKind::Empty},
      {"file://LOCALHOST/etc", "file:///etc", HostKind::Empty},
      {"file://server/share", "file://server/share", HostKind::Domain},
      {"file:/x", "file:///x", HostKind::Empty},
      {"file:x", "file:///x", HostKind::Empty},
      {"file:\\\\h\\x", "file://h/x", HostKind::Domain},
      {"file:///C|/a/../..", "file:///C:/", HostKind::Empty},
      {"file://C:/x", "file:///C:/x", HostKind::Empty},
      {"file:///c:/x/../../y", "file:///c:/y", HostKind::Empty},
      // invalid UTF-8 is read as U+FFFD
      {"https://h/\xff", "https://h/%EF%BF%BD", HostKind::Domain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_kind, c.kind);
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
  }
}

struct Refused {
  const char* input;
  UrlError error;
};

TEST(UrlParse, RefusesWithTheKindOfFailure) {
  const Refused cases[] = {
      {"", UrlError::RelativeUrlWithoutBase},
      {"  ", UrlError::RelativeUrlWithoutBase},
      {"example.com", UrlError::RelativeUrlWithoutBase},
      {"//example.com/", UrlError::RelativeUrlWithoutBase},
      {"/path", UrlError::RelativeUrlWithoutBase},
      {"1https://h/", UrlError::RelativeUrlWithoutBase},
      {"ht tp://h/", UrlError::RelativeUrlWithoutBase},
      {"https://", UrlError::EmptyHost},
      {"https://?q", UrlError::EmptyHost},
      {"https://user@/", UrlError::EmptyHost},
      {"https://user:pass@", UrlError::EmptyHost},
      {"https://:443/", UrlError::EmptyHost},
      {"foo://:1/", UrlError::EmptyHost},
      {"foo://u@/", UrlError::EmptyHost},
      {"https://%C2%AD/", UrlError::EmptyHost},
      {"https://h:65536/", UrlError::InvalidPort},
      {"https://h:99999999999999999999/", UrlError::InvalidPort},
      {"https://h:12a/", UrlError::InvalidPort},
      {"https://h:-1/", UrlError::InvalidPort},
      {"https://h: 1/", UrlError::InvalidPort},
      {"foo://h:1\\x", UrlError::InvalidPort},
      {"https://a b/", UrlError::InvalidDomainCharacter},
      {"https://a%20b/", UrlError::InvalidDomainCharacter},
      {"https://a<b/", UrlError::InvalidDomainCharacter},
      {"https://a^b/", UrlError::InvalidDomainCharacter},
      {"https://a|b/", UrlError::InvalidDomainCharacter},
      {"https://a%b/", UrlError::InvalidDomainCharacter},
      {"https://%25/", UrlError::InvalidDomainCharacter},
      {"https://a%00b/", UrlError::InvalidDomainCharacter},
      {"https://a%7Fb/", UrlError::InvalidDomainCharacter},
      {"https://a%2Fb/", UrlError::InvalidDomainCharacter},
      {"https://\xc3\xbc%00.de/", UrlError::InvalidDomainCharacter},
      {"https://\xc3\xbc<.de/", UrlError::InvalidDomainCharacter},
      {"https://\xef\xbc\x8f.de/", UrlError::InvalidDomainCharacter},
      {"foo://a b/", UrlError::InvalidDomainCharacter},
      {"foo://a<b/", UrlError::InvalidDomainCharacter},
      {"foo://a]b/", UrlError::InvalidDomainCharacter},
      {"https://xn--a.de/", UrlError::IdnaError},
      {"https://xn--.xn--a/", UrlError::IdnaError},
      {"https://a\xd7\x90/", UrlError::IdnaError},
      {"https://\xd9\xa1\xd9\xa2.a/", UrlError::IdnaError},
      {"https://%FF.de/", UrlError::IdnaError},
      {"https://\xc2\x80.de/", UrlError::IdnaError},
      {"https://a\xe2\x80\x8c"
       "b.de/",
       UrlError::IdnaError},
      {"https://1.2.3.4.5/", UrlError::InvalidIpv4Address},
      {"https://256.0.0.1/", UrlError::InvalidIpv4Address},
      {"https://1.2.3.256/", UrlError::InvalidIpv4Address},
      {"https://1.2.65536/", UrlError::InvalidIpv4Address},
      {"https://4294967296/", UrlError::InvalidIpv4Address},
      {"https://0x100000000/", UrlError::InvalidIpv4Address},
      {"https://1.2.3.09/", UrlError::InvalidIpv4Address},
      {"https://1..2/", UrlError::InvalidIpv4Address},
      {"https://a.b.c.1/", UrlError::InvalidIpv4Address},
      {"https://foo.1.2.3.4/", UrlError::InvalidIpv4Address},
      {"https://foo.0x10/", UrlError::InvalidIpv4Address},
      {"https://foo.09/", UrlError::InvalidIpv4Address},
      {"https://[::1/", UrlError::InvalidIpv6Address},
      {"https://[::1]x/", UrlError::InvalidIpv6Address},
      {"https://[]/", UrlError::InvalidIpv6Address},
      {"https://[:1]/", UrlError::InvalidIpv6Address},
      {"https://[1:]/", UrlError::InvalidIpv6Address},
      {"https://[1::2::3]/", UrlError::InvalidIpv6Address},
      {"https://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address},
      {"https://[1:2:3:4:5:6:7]/", UrlError::InvalidIpv6Address},
      {"https://[12345::]/", UrlError::InvalidIpv6Address},
      {"https://[::g]/", UrlError::InvalidIpv6Address},
      {"https://[::1.2.3]/", UrlError::InvalidIpv6Address},
      {"https://[::1.2.3.4.5]/", UrlError::InvalidIpv6Address},
      {"https://[::1.2.3.256]/", UrlError::InvalidIpv6Address},
      {"https://[::1.2.3.04]/", UrlError::InvalidIpv6Address},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::InvalidIpv6Address},
      {"https://[::.1.2.3]/", UrlError::InvalidIpv6Address},
      {"file://[1::/x", UrlError::InvalidIpv6Address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error) << url_error_text(url.error());
  }
}

TEST(UrlParse, ErrorTextsAreTheParserMessages) {
  const std::pair<UrlError, const char*> texts[] = {
      {UrlError::EmptyHost, "empty host"},
      {UrlError::IdnaError, "invalid international domain name"},
      {UrlError::InvalidPort, "invalid port number"},
      {UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {UrlError::InvalidDomainCharacter, "invalid domain character"},
      {UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {UrlError::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
      {UrlError::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn\xe2\x80\x99t have a host to set"},
      {UrlError::Overflow, "URLs more than 4 GB are not supported"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(url_error_text(e), text);
}

TEST(UrlParse, LongHostsNeedNoDnsLengths) {
  const std::string label(70, 'a');
  std::string many;
  for (int i = 0; i < 6; ++i) many += label + ".";
  const auto url = parse_url("https://" + many + "\xc3\xbc/");
  ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
  EXPECT_EQ(url->host, many + "xn--tda");
}

TEST(UrlParse, Ipv4Forms) {
  struct Case {
    const char* host;
    std::uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {"1.2.3.4", 0x01020304, "1.2.3.4"},
      {"0x7f.0.0.1", 0x7f000001, "127.0.0.1"},
      {"0X7F.0.0.1", 0x7f000001, "127.0.0.1"},
      {"0177.0.0.1", 0x7f000001, "127.0.0.1"},
      {"00000177.0.0.01", 0x7f000001, "127.0.0.1"},
      {"127.1", 0x7f000001, "127.0.0.1"},
      {"127.0.1", 0x7f000001, "127.0.0.1"},
      {"1.65535", 0x0100ffff, "1.0.255.255"},
      {"1.16777215", 0x01ffffff, "1.255.255.255"},
      {"1.2.65535", 0x0102ffff, "1.2.255.255"},
      {"2130706433", 0x7f000001, "127.0.0.1"},
      {"4294967295", 0xffffffff, "255.255.255.255"},
      {"0xffffffff", 0xffffffff, "255.255.255.255"},
      {"037777777777", 0xffffffff, "255.255.255.255"},
      {"0x", 0, "0.0.0.0"},
      {"0x.0x.0", 0, "0.0.0.0"},
      {"0", 0, "0.0.0.0"},
      {"0x0000000000000000000000000001", 1, "0.0.0.1"},
      {"1.2.3.4.", 0x01020304, "1.2.3.4"},
      {"%31.2.3.4", 0x01020304, "1.2.3.4"},
      {"\xef\xbc\x91.2.3.4", 0x01020304, "1.2.3.4"},  // a fullwidth digit maps to an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto url = parse_url(std::string("https://") + c.host + "/");
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->host_kind, HostKind::Ipv4);
    EXPECT_EQ(url->ipv4, c.value);
    EXPECT_EQ(url->host, c.text);
  }
}

TEST(UrlParse, Ipv6Forms) {
  using Pieces = std::array<std::uint16_t, 8>;
  struct Case {
    const char* literal;
    Pieces pieces;
    const char* text;
  };
  const Case cases[] = {
      {"[::]", {}, "[::]"},
      {"[::1]", {0, 0, 0, 0, 0, 0, 0, 1}, "[::1]"},
      {"[1::]", {1, 0, 0, 0, 0, 0, 0, 0}, "[1::]"},
      {"[1:2:3:4:5:6:7:8]", {1, 2, 3, 4, 5, 6, 7, 8}, "[1:2:3:4:5:6:7:8]"},
      {"[1:0:3:4:5:6:7:8]", {1, 0, 3, 4, 5, 6, 7, 8}, "[1:0:3:4:5:6:7:8]"},
      {"[1:0:0:2:0:0:0:3]", {1, 0, 0, 2, 0, 0, 0, 3}, "[1:0:0:2::3]"},
      {"[1:0:0:2:0:0:3:0]", {1, 0, 0, 2, 0, 0, 3, 0}, "[1::2:0:0:3:0]"},
      {"[ABCD:EF01::0001]", {0xabcd, 0xef01, 0, 0, 0, 0, 0, 1}, "[abcd:ef01::1]"},
      {"[::ffff:192.168.0.1]", {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0001}, "[::ffff:c0a8:1]"},
      {"[1:2:3:4:5:6:1.2.3.4]", {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, "[1:2:3:4:5:6:102:304]"},
      {"[::0.0.0.0]", {}, "[::]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto url = parse_url(std::string("https://") + c.literal + ":8443/");
    ASSERT_TRUE(url.has_value()) << url_error_text(url.error());
    EXPECT_EQ(url->host_kind, HostKind::Ipv6);
    EXPECT_EQ(url->ipv6, c.pieces);
    EXPECT_EQ(url->host, c.text);
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  }
}

TEST(UrlParse, KeepsNoQueryApartFromEmptyQuery) {
  struct Case {
    const char* input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://h/p", std::nullopt, std::nullopt},
      {"https://h/p?", "", std::nullopt},
      {"https://h/p#", std::nullopt, ""},
      {"https://h/p?#", "", ""},
      {"https://h?q=1#", "q=1", ""},
      {"https://h#?x", std::nullopt, "?x"},
      {"foo:opaque?", "", std::nullopt},
      {"foo:opaque#", std::nullopt, ""},
      {"foo://h?", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlParse, SplitsComponents) {
  const auto url = parse_url("HTTPS://us%65r:p%40ss@Sub.Example.com:8443/a/b%20c/?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_TRUE(url->has_password);
  EXPECT_EQ(url->host, "sub.example.com");
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path, "/a/b%20c/");
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, std::optional<std::string>("x=1&y"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("frag"));
  EXPECT_TRUE(url->is_special());

  const auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "a@b");
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->port_or_default(), std::nullopt);

  const auto no_password = parse_url("https://user:@h/");
  ASSERT_TRUE(no_password.has_value());
  EXPECT_EQ(no_password->username, "user");
  EXPECT_FALSE(no_password->has_password);
}

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
  auto origin = [](const char* text) {
    const auto url = parse_url(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url ? url_origin(*url) : std::nullopt;
  };
  const auto a = origin("https://Example.com:443/x?y");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "example.com");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a, origin("https://u:p@EXAMPLE.com/"));
  EXPECT_NE(a, origin("https://example.com:8443/"));
  EXPECT_NE(a, origin("http://example.com:443/"));
  EXPECT_NE(a, origin("https://www.example.com/"));
  EXPECT_EQ(origin("https://127.0.0.1/"), origin("https://0x7f.1/"));
  EXPECT_EQ(origin("https://[0:0::1]/"), origin("https://[::1]:443/"));
  EXPECT_EQ(origin("http://h/")->port, 80);
  EXPECT_EQ(origin("file:///etc"), std::nullopt);
  EXPECT_EQ(origin("foo://h/"), std::nullopt);
  EXPECT_EQ(origin("mailto:x"), std::nullopt);
}

TEST(UrlOrigin, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("HTTPS"), std::nullopt);
  EXPECT_EQ(default_port("foo"), std::nullopt);
}

}  // namespace
}  // namespace ov
