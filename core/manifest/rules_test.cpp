// The manifest's value rules: each rule's table of inputs and the exact
// message its first failing test gives.
#include "manifest/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "release_signing.h"

namespace ov {
namespace {

// One row of a text rule's table. The input is a std::string so that rows at a length limit can be
// built instead of typed out.
struct TextCase {
  std::string input;
  const char* message;  // nullptr: passes
};

// Takes a plain function pointer, so each text rule with this signature can share the loop. The
// whole optional is compared, which means a wrong message fails a row just as a wrong verdict
// does. EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
// input tells which row it was.
void expect_text_rule(TextRuleResult (*rule)(std::string_view), const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    const auto got = rule(c.input);
    if (c.message) {
      EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.input;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.input;
    }
  }
}

// Folds pass and fail into one string, so a table can state either outcome in a single column: ""
// stands for a pass. This works as long as no rule fails with an empty message.
std::string message_of(const RuleResult& r) { return r ? "" : r.error().message; }

TEST(HttpsUrlRule, Table) {
  const std::string long_url = "https://h.example/" + std::string(2048 - 18, 'a');
  expect_text_rule(&check_https_url, {
                                         {"https://cdn.example.net/a/b.bin", nullptr},
                                         {"https://cdn.example.net:8443/a", nullptr},
                                         {"https://cdn.example.net", nullptr},
                                         {"https://cdn.example.net/a//b", nullptr},
                                         {"https://[::1]/x", nullptr},
                                         {"https://10.0.0.1/x", nullptr},
                                         {long_url, nullptr},
                                         {long_url + "a", "length is out of range"},
                                         {"", "length is out of range"},
                                         {"https://h.example/a b", "contains a character that isn't allowed"},
                                         {"https://h.example/a\\b", "contains a character that isn't allowed"},
                                         {"https://h.example/\xc3\xa9", "contains a character that isn't allowed"},
                                         {"https://h.example/\x7f", "contains a character that isn't allowed"},
                                         {"http://h.example/", "must be https"},
                                         {"HTTPS://h.example/", "must be https"},
                                         {"https:///a/b", "has no host"},
                                         {"https://h.example/a/../b", "path leaves its directory"},
                                         {"https://h.example/./b", "path leaves its directory"},
                                         {"https://h.example/a/..", "path leaves its directory"},
                                         {"https://h.example/a?x/..", "path leaves its directory"},
                                         {"https://h.example/a%2E%2e/b", "path leaves its directory"},
                                         {"https://h.example/a%2fb", "path leaves its directory"},
                                         {"https://h.example/a%5Cb", "path leaves its directory"},
                                         {"https://h.example/a...b/.x", nullptr},
                                         {"https://", "is not a valid url"},
                                         {"https://h:99999/", "is not a valid url"},
                                         {"https://exa%mple/", "is not a valid url"},
                                         {"https://user@h.example/", "must not carry credentials"},
                                         {"https://:pw@h.example/", "must not carry credentials"},
                                         {"https://h.example/?", "must not carry a query or fragment"},
                                         {"https://h.example/#", "must not carry a query or fragment"},
                                         {"https://h.example/a?b=c", "must not carry a query or fragment"},
                                     });
}

TEST(RelativePathRule, Table) {
  expect_text_rule(&check_relative_path, {
                                             {"client/linux-x86_64/c_2.tar.zst", nullptr},
                                             {"a~b+c", nullptr},
                                             {std::string(2048, 'a'), nullptr},
                                             {std::string(2049, 'a'), "is too long"},
                                             {"a b", "must be https or a relative path"},
                                             {"a%2e", "must be https or a relative path"},
                                             {"http://h/a", "must be https or a relative path"},
                                             {"", "path leaves its directory"},
                                             {"/a", "path leaves its directory"},
                                             {"a/", "path leaves its directory"},
                                             {"a//b", "path leaves its directory"},
                                             {"a/../b", "path leaves its directory"},
                                             {".", "path leaves its directory"},
                                             {"..a/b.", nullptr},
                                         });
}

TEST(DirUrlRule, Table) {
  expect_text_rule(&check_dir_url, {
                                       {"https://m.example.net/", nullptr},
                                       {"https://m.example.net/r/", nullptr},
                                       {"https://m.example.net", "must end in '/'"},
                                       {"https://m.example.net/r", "must end in '/'"},
                                       {"http://m.example.net/", "must be https"},
                                       {"", "length is out of range"},
                                   });
}

TEST(FileRefRule, Table) {
  // Must be 64 lowercase hex characters, or the rows below that expect a pass, or a size message,
  // would fail on the digest instead. The rows with a bad length are cut from it or add to it,
  // giving 63 and 65 characters.
  const std::string sha = test::fake_sha256(1);
  struct Case {
    FileRef file;
    const char* message;
  };
  const Case cases[] = {
      {{"a/b.bin", sha, 1}, ""},
      {{"https://cdn.example.net/b.bin", sha, std::uint64_t{1} << 40}, ""},
      {{"https://h.example/" + std::string(2031, 'a'), sha, 1}, "file url: length is out of range"},
      {{std::string(2049, 'a'), sha, 1}, "file url: is too long"},
      {{"", sha, 1}, "file url: path leaves its directory"},
      {{"http://h.example/a", sha, 1}, "file url: must be https or a relative path"},
      {{"HTTPS://h.example/a", sha, 1}, "file url: must be https or a relative path"},
      {{"https:/", sha, 1}, "file url: must be https or a relative path"},
      {{"https://", sha, 1}, "file url: is not a valid url"},
      {{"https://h.example/a?", sha, 1}, "file url: must not carry a query or fragment"},
      {{"a/b.bin", std::string(64, 'A'), 1}, "sha256 must be 64 lowercase hex characters"},
      {{"a/b.bin", sha.substr(1), 1}, "sha256 must be 64 lowercase hex characters"},
      {{"a/b.bin", sha + "0", 1}, "sha256 must be 64 lowercase hex characters"},
      {{"a/b.bin", std::string(63, 'a') + "g", 1}, "sha256 must be 64 lowercase hex characters"},
      {{"a/b.bin", sha, 0}, "file size is out of range"},
      {{"a/b.bin", sha, (std::uint64_t{1} << 40) + 1}, "file size is out of range"},
      // url before sha256 before size
      {{"", "", 0}, "file url: path leaves its directory"},
      {{"a", "", 0}, "sha256 must be 64 lowercase hex characters"},
  };
  for (const auto& c : cases) {
    const auto got = check_file_ref(c.file);
    EXPECT_EQ(message_of(got), c.message) << c.file.url << " " << c.file.sha256 << " " << c.file.size;
    // error() may be called only on a failed result, so the kind is checked just for the rows that
    // fail.
    if (!got) {
      EXPECT_EQ(got.error().kind, ManifestError::Kind::Malformed);
    }
  }
}

TEST(PinAndPrefixRules, Table) {
  // 44 characters: ten full groups of four for 30 bytes, then three characters and one '=' for the
  // last two.
  const std::string pin = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  EXPECT_TRUE(check_pin_field(std::nullopt, "host_pin"));
  EXPECT_TRUE(check_pin_field(pin, "host_pin"));
  // Each value is close to a valid pin. The first lacks its '='. In the second, 'B' replaces the
  // final 'A' and sets a spare bit that canonical base64 keeps at zero, so a lenient decoder would
  // still get 32 bytes from it. The third has a newline after it. The fourth ends in "==" and
  // therefore holds 31 bytes, not 32.
  for (const std::string& bad : {pin.substr(0, 43), pin.substr(0, 42) + "B=", pin + "\n",
                                 std::string("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeA=="), std::string("")})
    EXPECT_EQ(message_of(check_pin_field(bad, "endpoints.login_pin")),
              "endpoints.login_pin must be a base64 SHA-256 value (32 bytes)")
        << bad;

  // A text rule that passed must stay a pass after the prefix step, or callers that wrap each
  // result would report an error for good input.
  EXPECT_TRUE(prefix_mirrors_error(std::nullopt));
  EXPECT_EQ(message_of(prefix_mirrors_error("must end in '/'")), "mirrors: must end in '/'");
  EXPECT_EQ(message_of(prefix_moved_to_error("must be https")), "moved_to: must be https");
  EXPECT_EQ(message_of(prefix_discord_url_error("has no host")), "discord_url: has no host");
}

TEST(NameRules, PlatformAndReservedNames) {
  // 64 and 65 characters sit on either side of the limit. "linux.x86" is refused because '.' is
  // allowed in pack names but not in platform names, and "0_-z" shows that a platform name may
  // start with a digit.
  const std::pair<std::string, bool> platforms[] = {
      {"linux-x86_64", true}, {std::string(64, 'a'), true}, {"", false},          {std::string(65, 'a'), false},
      {"Linux", false},       {"linux.x86", false},         {"linux x86", false}, {"0_-z", true},
  };
  for (const auto& [name, ok] : platforms)
    EXPECT_EQ(message_of(check_platform_name(name)), ok ? "" : "invalid platform name") << name;
  EXPECT_TRUE(has_bad_name_char("a.b"));
  // No byte means no bad byte, which is why check_platform_name has to test for an empty name
  // itself.
  EXPECT_FALSE(has_bad_name_char(""));

  // Stems are compared whole, so "console" and "xcon" aren't reserved though they contain "con".
  // After "com" or "lpt" exactly one digit must follow: "com0" counts, while "com", "com10" and
  // "lpt1a" don't. U+00B4 is an accent, not a superscript digit, and its two UTF-8 bytes differ
  // from those of the superscript one only in the last, so a test of the first byte alone would
  // get it wrong.
  const std::pair<const char*, bool> reserved[] = {
      {"con", true},       {"CON.pack", true},    {"Aux.tar.gz", true}, {"nul", true},        {"prn.", true},
      {"conin$", true},    {"CONOUT$.x", true},   {"com1", true},       {"LPT9.pack", true},  {"com0", true},
      {"com\u00b9", true}, {"lpt\u00b2.x", true}, {"com\u00b3", true},  {"com\u00b4", false}, {"com", false},
      {"com10", false},    {"lpt1a", false},      {"", false},          {"console", false},   {".con", false},
      {"xcon", false},
  };
  for (const auto& [name, want] : reserved) EXPECT_EQ(is_reserved_device_name(name), want) << name;
}

TEST(NameRules, PackNames) {
  // The suffix is five characters long, so 250 letters make a name of 255, the longest allowed,
  // and 251 make one of 256. '_' and '-' are allowed inside a name but not as its first character.
  // "com10.pack" passes because two digits don't form a device name, and "a/b.pack" fails because
  // '/' isn't a pack name byte, which keeps a name to a single path piece.
  const std::pair<std::string, bool> cases[] = {
      {"a.pack", true},
      {"base-1_x.y.pack", true},
      {"0.pack", true},
      {"com10.pack", true},
      {".pack", false},
      {"A.pack", false},
      {"a.Pack", false},
      {"con.pack", false},
      {"com1.pack", false},
      {"lpt9.pack", false},
      {"_a.pack", false},
      {"-a.pack", false},
      {"a.pak", false},
      {"a pack.pack", false},
      {"", false},
      {"a/b.pack", false},
      {std::string(250, 'a') + ".pack", true},
      {std::string(251, 'a') + ".pack", false},
  };
  for (const auto& [name, ok] : cases)
    EXPECT_EQ(message_of(check_pack_name(name)), ok ? "" : "invalid pack name") << name;
}

TEST(NameRules, MusicPaths) {
  // Non-ASCII letters and inner spaces are allowed; what fails is a '.' or space at the end of a
  // piece, including a directory as in "a./b.ogg". U+0085 and U+00A0 are neighbours in kind but
  // not in outcome: the first is a control character, while the second is a no-break space and
  // passes. The 1024 limit counts bytes, so a path with accented letters reaches it sooner.
  const std::pair<std::string, bool> cases[] = {
      {"ambient/rain.ogg", true},
      {"trilha/canção.ogg", true},
      {"a b/c.ogg", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"music/COM1.ogg", false},
      {"nul/a.ogg", false},
      {"a./b.ogg", false},
      {"a /b.ogg", false},
      {"a/b.ogg.", false},
      {"a:b.ogg", false},
      {"/a.ogg", false},
      {"a//b.ogg", false},
      {"a/", false},
      {"", false},
      {"a/../b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\u0085b", false},
      {"a\u00a0b", true},
  };
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(message_of(check_music_path(path)), ok ? "" : "invalid music path") << path;
}

TEST(AssetsRule, Table) {
  // Gives each number its own url and digest. The music and pack helpers default to number 1, so
  // rows often reuse one file under several names, which the rule allows: repeats are looked for
  // among names and paths, not among files.
  auto file = [](unsigned n) { return FileRef{"f/" + std::to_string(n), test::fake_sha256(n), 1}; };
  auto pack = [&](const char* name, unsigned n = 1) { return PackRef{name, file(n)}; };
  auto music = [&](const char* path, unsigned n = 1) { return MusicRef{path, file(n)}; };
  struct Case {
    const char* what;
    AssetSet assets;
    const char* message;
  };
  // The fields are version, packs, music and blob index, in that order. "version without packs"
  // has a music entry to show that music doesn't make up for missing packs. "a path is another's
  // folder" lists the folder last, so a check against earlier entries alone would miss it.
  // "ambience/rain.ogg" next to "ambient" passes since prefixes are cut at '/' and compared whole.
  // "packs before music" breaks both lists and must report the pack.
  const Case cases[] = {
      {"nothing", {0, {}, {}, std::nullopt}, ""},
      {"packs without a version", {0, {pack("a.pack")}, {}, std::nullopt}, ""},
      {"version without packs", {1, {}, {music("a.ogg")}, std::nullopt}, "assets has a version but no packs"},
      {"bad pack name", {1, {pack("a.pack"), pack("B.pack")}, {}, std::nullopt}, "invalid pack name"},
      {"bad pack file",
       {1, {PackRef{"a.pack", FileRef{"f", "x", 1}}}, {}, std::nullopt},
       "sha256 must be 64 lowercase hex characters"},
      {"pack names repeat",
       {1, {pack("a.pack", 1), pack("b.pack", 2), pack("a.pack", 3)}, {}, std::nullopt},
       "two packs share a name"},
      {"bad music path", {0, {}, {music("a.ogg"), music("b:c.ogg")}, std::nullopt}, "invalid music path"},
      {"bad music file",
       {0, {}, {MusicRef{"a.ogg", FileRef{"../x", test::fake_sha256(1), 1}}}, std::nullopt},
       "file url: path leaves its directory"},
      {"music paths repeat",
       {0, {}, {music("a.ogg"), music("a.ogg", 2)}, std::nullopt},
       "two music files share a path"},
      {"a path is another's folder",
       {0, {}, {music("ambient/rain.ogg"), music("ambient")}, std::nullopt},
       "a music path is the directory of another"},
      {"a deeper folder",
       {0, {}, {music("a/b"), music("a/b/c/d.ogg")}, std::nullopt},
       "a music path is the directory of another"},
      {"a shared prefix only", {0, {}, {music("ambient"), music("ambience/rain.ogg")}, std::nullopt}, ""},
      // The duplicate test runs per element, before the folder test.
      {"duplicate before folder",
       {0, {}, {music("a"), music("a/b"), music("a")}, std::nullopt},
       "two music files share a path"},
      {"bad blob index", {0, {}, {}, FileRef{"i", test::fake_sha256(1), 0}}, "file size is out of range"},
      {"packs before music", {1, {pack("con.pack")}, {music("x:y")}, std::nullopt}, "invalid pack name"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_assets(c.assets)), c.message) << c.what;
}

TEST(StatusMessageRule, Table) {
  // A line feed is accepted, but a carriage return or tab isn't, so text with Windows line ends is
  // refused. U+009F takes two bytes in UTF-8 and is a control character only once decoded, which
  // shows that the rule works on code points.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"down\nfor an hour", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"a\rb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\u009fb", false},
      {"manutenção", true},
  };
  for (const auto& [msg, ok] : cases)
    EXPECT_EQ(message_of(validate_status_message(msg)), ok ? "" : "status.message is invalid") << msg;
}

TEST(HostRule, DnsNamesAndIpv4) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"game.example.net", true},
      {"game.example.net.", true},
      {"10.0.0.1", true},
      {"0.0.0.1", true},
      {"255.255.255.254", true},
      {"a-b.c", true},
      {"0x7g.1", true},
      {"1.2.3.4.a", true},
      {"0x1.0x2.0x3.0x4.0x5", true},
      {"1a.2.3.4", true},
      {std::string(63, 'a') + ".b", true},
      {"010.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.256", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"0x7f.1", false},
      {"0X7F", false},
      {"0x", false},
      {"1.0xff.3.4", false},
      {"-a.b", false},
      {"a-.b", false},
      {std::string(64, 'a'), false},
      {"", false},
      {".", false},
      {"a..b", false},
      {"a.b..", false},
      {"a_b", false},
      {"1.2.3.4.5", false},
      {std::string(253, 'a'), false},
      {"a b", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_dns_name_or_ipv4(host), want) << host;
}

TEST(EndpointsRule, Table) {
  // Has the same form as a valid pin in the pin test above; the last row drops its first
  // character, leaving 43, to make it fail.
  const std::string pin = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  struct Case {
    Endpoints e;
    const char* message;
  };
  const Case cases[] = {
      {{"game.example.net", 7171, "https://panel.example.net/", pin, pin}, ""},
      {{"10.0.0.1", 65535, "https://[::1]:8443/panel/", std::nullopt, std::nullopt}, ""},
      {{"10.0.0.1", 1, "https://10.0.0.1:8443", std::nullopt, std::nullopt}, ""},
      {{"1.2.3", 1, "https://p.example/", std::nullopt, std::nullopt},
       "endpoints.host must be a DNS name or dotted IPv4 address"},
      {{"h", 0, "https://p.example/", std::nullopt, std::nullopt}, "endpoints.port must be from 1 to 65535"},
      {{"h", 1, "https://p.example/a=b", std::nullopt, std::nullopt}, "endpoints.panel_url must not contain '='"},
      {{"h", 1, "http://p.example/", std::nullopt, std::nullopt}, "endpoints.panel_url: must be https"},
      {{"h", 1, "https://p.example/?", std::nullopt, std::nullopt},
       "endpoints.panel_url: must not carry a query or fragment"},
      {{"h", 1, "https://1.2.3:8443/", std::nullopt, std::nullopt}, "endpoints.panel_url: host must be a plain name"},
      {{"h", 1, "https://0x7f.1/", std::nullopt, std::nullopt}, "endpoints.panel_url: host must be a plain name"},
      {{"h", 1, "https://p.example/", "x", std::nullopt},
       "endpoints.login_pin must be a base64 SHA-256 value (32 bytes)"},
      {{"h", 1, "https://p.example/", pin, pin.substr(1)},
       "endpoints.panel_pin must be a base64 SHA-256 value (32 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_endpoints(c.e)), c.message) << c.e.panel_url;
}

}  // namespace
}  // namespace ov
