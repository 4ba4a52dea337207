/*
 * Checks the panel code from the cleaning of a single text up to whole fetches over TLS. The first
 * tests call the parsing and text functions with literal input, mostly as tables whose row names
 * are printed on failure. The later ones run panel_get and the thread bodies against a local HTTPS
 * server that is trusted through the pin of its own certificate. The news helpers number their
 * posts from t1 upwards, so a list of titles shows exactly which posts survived. The last test
 * starts a separate program, since it is about a process that is ending.
 */
#include "fetch/panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "https_server.h"
#include "launch/process.h"
#include "program_run.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::Reply;

// Repeats a whole piece and not a single char, so that characters of several bytes can be repeated
// too.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character. The 4000-character message tested below is 8001 bytes long: 3999 times two, and three
// for the ellipsis.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// ---- sanitize_text -----------------------------------------------------------

TEST(SanitizeText, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Two rows show the order of cutting and trimming. "   abcdef" at 5 keeps three blanks and the
  // a, gains the ellipsis and only then loses the blanks. "ab  cdef" at 4 is cut after its first
  // blank, and the ellipsis behind that blank shields it from the trim.
  const Case cases[] = {
      {"carriage return dropped, then the leading tab trimmed", "\tab\r\nc", 10, "ab\nc"},
      {"exactly max kept characters stay whole", "abcde", 5, "abcde"},
      {"one more is cut with an ellipsis", "abcdef", 5, "abcd\u2026"},
      {"the cut counts characters, not bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"dropped characters do not count", "a\u200bb\u202ec\ufeffd\u2066", 4, "abcd"},
      {"C0, DEL and C1 controls go, TAB and LF stay inside", "a\x01\x7f\u0085\u009fb\tc\nd", 10, "ab\tc\nd"},
      {"leading blanks count towards the limit", "   abcdef", 5, "a\u2026"},
      {"inner blanks before the ellipsis stay", "ab  cdef", 4, "ab \u2026"},
      {"Unicode white space trimmed at both ends", "\u3000\u00a0x\u2028\u205f", 10, "x"},
      {"only dropped characters and blanks", "\u200b \r\u00a0\n\u202a", 10, ""},
      {"empty stays empty", "", 10, ""},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in, c.max), c.out) << c.name;
}

TEST(SanitizeText, MaintenanceMessageOf5000CharactersKeeps3999AndTheEllipsis) {
  // The two-byte character would expose a limit counted in bytes, which would stop near 2000
  // characters.
  std::string out = sanitize_text(repeat("\u00e9", 5000), 4000);
  EXPECT_EQ(chars(out), 4000u);
  EXPECT_EQ(out, repeat("\u00e9", 3999) + "\u2026");
}

// ---- errors and texts ----------------------------------------------------------

TEST(PanelTexts, ErrorsAndStatusDebugForms) {
  using K = PanelError::Kind;
  // The texts are compared whole, so rewording one in PanelError::text means changing it here as
  // well.
  EXPECT_EQ(PanelError::of(K::InvalidAddress).text(), "the panel address is not valid");
  EXPECT_EQ(PanelError::of(K::TimedOut).text(), "the panel did not answer in time");
  EXPECT_EQ(PanelError::bad_status(503).text(), "the panel answered 503");
  // The CR and the 0x01 are dropped, which leaves the LF at the end, where it is trimmed.
  EXPECT_EQ(PanelError::unreachable("refused\r\n\x01").text(), "could not reach the panel: refused");
  EXPECT_EQ(PanelError::of(K::BadAnswer).text(), "the panel's answer was not understood");
  EXPECT_EQ(PanelError::of(K::TooLarge).text(), "the panel's answer was too large");
  EXPECT_EQ(PanelError::of(K::Ended).text(), "the panel check ended unexpectedly");
  // The limit includes the ellipsis: 199 letters and the mark make 200.
  EXPECT_EQ(chars(PanelError::unreachable(repeat("x", 500)).message), 200u);

  EXPECT_EQ(panel_error_from_io(IoError::from_errno(EAGAIN)).kind, K::TimedOut);
  EXPECT_EQ(panel_error_from_io(IoError::from_errno(ETIMEDOUT)).kind, K::TimedOut);
  // A reset connection is a failure and not slowness. Its message must equal the plain error text,
  // which shows that the cleaning leaves ordinary text alone.
  PanelError reset = panel_error_from_io(IoError::from_errno(ECONNRESET));
  EXPECT_EQ(reset.kind, K::Unreachable);
  EXPECT_EQ(reset.message, IoError::from_errno(ECONNRESET).text());

  EXPECT_EQ(ServerStatus::online(12).debug_text(), "Online { players: 12 }");
  EXPECT_EQ(ServerStatus::offline(0).debug_text(), "Offline { players: 0 }");
  // The line break in the message must come out as a backslash and an n, so that the debug form
  // stays on one line.
  EXPECT_EQ(ServerStatus::maintenance("back \"soon\"\n").debug_text(),
            "Maintenance { message: \"back \\\"soon\\\"\\n\" }");
  EXPECT_EQ(ServerStatus::unavailable().debug_text(), "Unavailable");
}

// ---- server status -------------------------------------------------------------

TEST(ServerStatusAnswer, BodiesToResults) {
  // The three flags without their braces, so that a row can add members behind them or repeat one.
  const std::string up = R"("login_server":true,"char_server":true,"map_server":true)";
  struct Case {
    const char* name;
    std::string body;
    std::optional<PanelStatus> want;  // none: BadAnswer
  };
  // The rows draw the line between lenient and strict. An online_players of the wrong type, or
  // none at all, still succeeds with zero players, whereas a flag that is missing, repeated or not
  // a boolean refuses the whole answer.
  const Case cases[] = {
      {"all up, integer players", "{" + up + R"(,"online_players":42})", PanelStatus{42, false}},
      {"fraction dropped", "{" + up + R"(,"online_players":12.7})", PanelStatus{12, false}},
      {"negative is nobody", "{" + up + R"(,"online_players":-5})", PanelStatus{0, false}},
      {"clamped to a million", "{" + up + R"(,"online_players":2000000})", PanelStatus{1000000, false}},
      {"huge float clamped", "{" + up + R"(,"online_players":1e300})", PanelStatus{1000000, false}},
      {"wider than 64 bits clamped", "{" + up + R"(,"online_players":123456789012345678901234567890})",
       PanelStatus{1000000, false}},
      {"string players count as none", "{" + up + R"(,"online_players":"12"})", PanelStatus{0, false}},
      {"boolean players", "{" + up + R"(,"online_players":true})", PanelStatus{0, false}},
      {"null players", "{" + up + R"(,"online_players":null})", PanelStatus{0, false}},
      {"object players", "{" + up + R"(,"online_players":{"n":[1,2]}})", PanelStatus{0, false}},
      {"players missing", "{" + up + "}", PanelStatus{0, false}},
      {"one server down", R"({"login_server":true,"char_server":false,"map_server":true,"online_players":3})",
       PanelStatus{3, true}},
      {"extra members ignored, any order", R"( {"x":[{}],"map_server":false,"char_server":true,"login_server":true} )",
       PanelStatus{0, true}},
      {"array form", "[true,true,true,7]", PanelStatus{7, false}},
      {"array form with null players", "[true,false,true,null]", PanelStatus{0, true}},
      {"array form of three", "[true,true,true]", std::nullopt},
      {"array form of five", "[true,true,true,1,2]", std::nullopt},
      {"missing map_server", R"({"login_server":true,"char_server":true})", std::nullopt},
      {"map_server as a string", R"({"login_server":true,"char_server":true,"map_server":"yes"})", std::nullopt},
      {"repeated key", "{" + up + R"(,"map_server":true})", std::nullopt},
      {"repeated online_players", "{" + up + R"(,"online_players":1,"online_players":2})", std::nullopt},
      {"second value after it", "{" + up + "} {}", std::nullopt},
      {"trailing character", "{" + up + "}x", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"a string", R"("up")", std::nullopt},
      {"empty", "", std::nullopt},
      {"nesting of 128 levels", "{" + up + R"(,"online_players":)" + repeat("[", 127) + repeat("]", 127) + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_server_status(PanelBody{c.body, false});
    if (c.want) {
      // ASSERT ends the test at this point, because the value must not be read from a result that
      // holds an error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, PanelError::Kind::BadAnswer) << c.name;
    }
  }
  // 127 levels still read (the outer object is the first).
  auto deep = parse_server_status(
      PanelBody{"{" + up + R"(,"online_players":)" + repeat("[", 126) + repeat("]", 126) + "}", false});
  // Fixes the nesting limit from its other side: the refused row has the object and 127 arrays,
  // this one the object and 126.
  EXPECT_TRUE(deep.has_value());
}

TEST(ServerStatusAnswer, CutAnswerIsRefusedEvenWhenItsStartReads) {
  // The body is complete and would parse, so the refusal can come from the cut flag alone.
  auto got = parse_server_status(PanelBody{R"({"login_server":true,"char_server":true,"map_server":true})", true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PanelError::Kind::BadAnswer);
}

TEST(ServerStatusLine, MaintenanceWinsThenPanelThenUnavailable) {
  // Comes out as "back at 5": the zero-width space and the CR are dropped, then the blanks at both
  // ends are trimmed.
  const StatusOverride on{true, "  back at \u200b5\r  "};
  // An announcement without text must still win over the panel's result.
  const StatusOverride empty_on{true, ""};
  const StatusOverride off{false, "ignored"};
  const PanelStatus up{12, false};
  const PanelStatus down{3, true};
  struct Case {
    std::optional<PanelStatus> panel;
    std::optional<StatusOverride> notice;
    ServerStatus want;
  };
  // The first three rows pair an active notice with a panel that is up, absent and down; in each
  // the panel's result must leave no trace. A notice that is switched off must behave like no
  // notice at all.
  const Case cases[] = {
      {up, on, ServerStatus::maintenance("back at 5")},
      {std::nullopt, on, ServerStatus::maintenance("back at 5")},
      {down, empty_on, ServerStatus::maintenance("")},
      {up, off, ServerStatus::online(12)},
      {down, std::nullopt, ServerStatus::offline(3)},
      {std::nullopt, off, ServerStatus::unavailable()},
      {std::nullopt, std::nullopt, ServerStatus::unavailable()},
  };
  for (const auto& c : cases) EXPECT_EQ(make_server_status(c.panel, c.notice), c.want) << c.want.debug_text();
}

// ---- news ------------------------------------------------------------------------

std::string post_json(int i) {
  // Callers also search for this exact text to find where a post begins inside a body, so it must
  // match what posts_json writes.
  return "{\"title\":\"t" + std::to_string(i) + "\",\"content\":\"c" + std::to_string(i) +
         "\",\"author\":\"a\",\"created_at\":\"d\"}";
}

// bad_at counts from 1 and swaps that post for one whose title is given twice, which read_raw_post
// refuses. The default of -1 matches no post.
std::string posts_json(int n, int bad_at = -1) {
  std::string s = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ",";
    s += i == bad_at ? R"({"title":"x","title":"y"})" : post_json(i);
  }
  return s + "]";
}

std::vector<std::string> titles(const std::vector<NewsPost>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.title);
  return out;
}

// Both ends are included: numbered(1, 3) gives t1, t2 and t3.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

TEST(NewsAnswer, PostsAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> titles;  // none: BadAnswer
  };
  // In the nesting row the outer array and the post object take two levels and the 126 brackets
  // the rest, 128 in all. The row with the 23rd post shows that a fault counts even beyond the
  // posts that are kept.
  const Case cases[] = {
      {"empty array is a success", " [ ] ", std::vector<std::string>{}},
      {"25 posts give the first 20", posts_json(25), numbered(1, 20)},
      {"a fault in the 23rd still refuses", posts_json(25, 23), std::nullopt},
      {"post with only an author is left out", R"([{"author":"a"},{"title":"kept"}])",
       std::vector<std::string>{"kept"}},
      {"title and content only blanks and controls", "[{\"title\":\" \\r\\u200b\",\"content\":\"\\t\"}]",
       std::vector<std::string>{}},
      {"empty title with content stays", R"([{"title":"","content":"body"}])", std::vector<std::string>{""}},
      {"numbers read as text", R"([{"title":42},{"title":-7},{"title":3.0},{"title":2.5}])",
       std::vector<std::string>{"42", "-7", "3.0", "2.5"}},
      {"other kinds read empty",
       R"([{"title":true,"content":"x"},{"title":null,"content":"x"},{"title":[1],"content":"x"},{"title":{},"content":"x"}])",
       std::vector<std::string>{"", "", "", ""}},
      {"unknown members ignored", R"([{"id":[1,{"a":2}],"title":"t"}])", std::vector<std::string>{"t"}},
      {"array form of four", R"([["t","c","a","d"]])", std::vector<std::string>{"t"}},
      {"array form of three", R"([["t","c","a"]])", std::nullopt},
      {"title given twice", R"([{"title":"a","title":"b"}])", std::nullopt},
      {"element that is a string", R"(["post"])", std::nullopt},
      {"an object instead of an array", R"({"posts":[]})", std::nullopt},
      {"trailing text", "[]x", std::nullopt},
      {"second document", "[] []", std::nullopt},
      {"nesting of 128 levels", "[{\"title\":" + repeat("[", 126) + repeat("]", 126) + "}]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_news(PanelBody{c.body, false});
    if (c.titles) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // Only titles are compared, which is why rows about other members still give their posts
      // recognisable titles, or expect empty ones.
      EXPECT_EQ(titles(*got), *c.titles) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, PanelError::Kind::BadAnswer) << c.name;
    }
  }
}

TEST(NewsAnswer, FieldsCleanedAndCutToTheirLimits) {
  // Each field of the first post is longer than its own limit, so each must end as one character
  // less than the limit plus the ellipsis. The second post uses the array form and has a number as
  // its author.
  std::string body = "[{\"title\":\"" + repeat("T", 130) + "\",\"content\":\"" + repeat("c", 4100) +
                     "\",\"author\":\"" + repeat("a", 41) + "\",\"created_at\":\"" + repeat("9", 40) + "\"}," +
                     R"(["t\u202e","c\r\nd",7,"2024-01-01"]])";
  auto got = parse_news(PanelBody{body, false});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].title, repeat("T", 119) + "\u2026");
  EXPECT_EQ((*got)[0].content, repeat("c", 3999) + "\u2026");
  EXPECT_EQ((*got)[0].author, repeat("a", 39) + "\u2026");
  EXPECT_EQ((*got)[0].created_at, repeat("9", 31) + "\u2026");
  // The direction override and the CR are gone, the LF inside the content stays, and the number 7
  // has become text.
  EXPECT_EQ((*got)[1], (NewsPost{"t", "c\nd", "7", "2024-01-01"}));
}

TEST(NewsAnswer, CutAnswerKeepsTheCompletePostsBeforeTheCut) {
  // Ten numbered posts, from which the cases below cut different lengths.
  const std::string full = posts_json(10);
  // Cut inside the 6th post.
  std::size_t sixth = full.find(post_json(6));
  // sixth is the offset at which the sixth post opens. Ten bytes more reach just past the opening
  // quote of its title, so the body holds five complete posts and a fragment.
  auto five = parse_news(PanelBody{full.substr(0, sixth + 10), true});
  ASSERT_TRUE(five.has_value()) << five.error().text();
  EXPECT_EQ(titles(*five), numbered(1, 5));

  // Cut inside the first post: nothing to show.
  auto none = parse_news(PanelBody{full.substr(0, 8), true});
  ASSERT_FALSE(none.has_value());
  // The error differs from a broken answer, because the byte limit left no room for even one post.
  EXPECT_EQ(none.error().kind, PanelError::Kind::TooLarge);

  // A cut that happens to fall after a complete document is still fine.
  auto whole = parse_news(PanelBody{full, true});
  // The read succeeds here, so the cut flag is never consulted.
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 10u);

  // The same truncated bytes without the cut flag are a broken answer.
  auto broken = parse_news(PanelBody{full.substr(0, sixth + 10), false});
  // Without the flag the five complete posts must not be shown, although they were read before the
  // failure.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, PanelError::Kind::BadAnswer);
}

// ---- the channel ------------------------------------------------------------------

TEST(PanelChannelTest, MessageTimeOutAndEnd) {
  {
    // Sending and waiting happen on one thread: the channel has room for the message, so send
    // returns before anybody waits.
    auto [tx, rx] = StatusChannel::make();
    tx.send(PanelStatus{5, false});
    auto got = rx.wait_for(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->players, 5u);
  }
  {
    // tx has to stay alive until the wait is over. Had it been destroyed, the receiver would
    // report Ended instead of TimedOut.
    auto [tx, rx] = StatusChannel::make();
    auto got = rx.wait_for(20ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, PanelError::Kind::TimedOut);
  }
  {
    auto [tx, rx] = NewsChannel::make();
    // The sender moves into the thread and is destroyed there without sending. The join makes sure
    // this has happened before the wait begins; the lambda is mutable because it moves out of its
    // own capture.
    std::thread([s = std::move(tx)]() mutable { auto gone = std::move(s); }).join();
    auto got = rx.wait_for(1s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, PanelError::Kind::Ended);
  }
  {
    // A waiter that has gone: the late message is dropped without harm.
    auto [tx, rx] = NewsChannel::make();
    { auto gone = std::move(rx); }
    // No expectation follows, as it is enough that the call returns with the receiver already
    // destroyed.
    tx.send(std::vector<NewsPost>{});
  }
}

TEST(PanelTrust, PinOnlyWhenItDecodes) {
  Endpoints e;
  // Default-made endpoints carry no pin, so the built-in roots apply.
  EXPECT_EQ(panel_trust(e), HostTrust::built_in_roots());
  Bytes32 pin;
  pin.fill(9);
  e.panel_pin = base64_encode(pin);
  EXPECT_EQ(panel_trust(e), HostTrust::pinned(pin));
  // 32 bytes encode to 44 base64 characters, the last of them a padding sign. With only 43 the
  // decoder gives no pin.
  e.panel_pin = e.panel_pin->substr(0, 43);  // padding left off
  EXPECT_EQ(panel_trust(e), HostTrust::built_in_roots());
}

// ---- requests against a loopback panel ------------------------------------------------

struct Panel {
  HttpsServer server;
  // Reads the certificate of the server declared above it. Members are initialised in the order of
  // their declaration, so server has to stay first.
  HostTrust trust = HostTrust::pinned(server.cert().pin);
  // The default limits, which a test may tighten for itself before it fetches.
  PanelLimits limits;
};

TEST(PanelGet, RequestUrlBuiltFromTheBase) {
  Panel p;
  // Answers any path with 200, so a wrongly built path shows up in the request log and not as a
  // failed request.
  p.server.set_handler([](const test::Request&) { return Reply::with_status(200, "ok"); });
  const std::string b = p.server.base_url();
  struct Case {
    std::string base;
    std::string target;
  };
  // The rows cover a base with no path, with one and with several trailing slashes, with a query
  // and a fragment to be dropped, and with its scheme in capitals.
  const Case cases[] = {
      {b, "/api/news"},
      {b + "/", "/api/news"},
      {b + "/panel", "/panel/api/news"},
      {b + "/panel/", "/panel/api/news"},
      {b + "/panel//", "/panel/api/news"},
      {b + "/panel/?q=1#frag", "/panel/api/news"},
      {"HTTPS://127.0.0.1:" + std::to_string(p.server.port()) + "/x#f", "/x/api/news"},
  };
  for (const auto& c : cases) {
    auto got = panel_get(c.base, "api/news", p.trust, p.limits, 100);
    ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().text();
    EXPECT_EQ(got->body, "ok");
    auto log = p.server.request_log();
    ASSERT_FALSE(log.empty());
    // The server is shared by the rows and its log keeps growing, so the last entry is the request
    // just made.
    EXPECT_EQ(log.back().target, c.target) << c.base;
  }
}

TEST(PanelGet, UnusableAddressesMakeNoRequest) {
  Panel p;
  const std::string hostport = "127.0.0.1:" + std::to_string(p.server.port());
  // The last two entries are wrapped in std::string because a braced list in a range-for needs a
  // single element type.
  for (const std::string& base : {"http://" + hostport, "https://user@" + hostport, "https://user:pw@" + hostport,
                                  "https://:pw@" + hostport, std::string("not a url"), std::string("https://")}) {
    auto got = panel_get(base, "api/news", p.trust, p.limits, 100);
    ASSERT_FALSE(got.has_value()) << base;
    EXPECT_EQ(got.error().kind, PanelError::Kind::InvalidAddress) << base;
  }
  // Counted after all rows: a bad address has to be refused before a connection is opened, not
  // after one fails.
  EXPECT_EQ(p.server.connections(), 0u);
}

TEST(PanelGet, BodiesCutAtTheirLimitAndStatusesRefused) {
  Panel p;
  // 1000 and 1001 bytes lie on either side of the limit of 1000 used below, which is where an
  // error by one would show.
  p.server.script("/exact", {Reply::with_status(200, std::string(1000, 'x'))});
  p.server.script("/over", {Reply::with_status(200, std::string(1001, 'y'))});
  Reply close_delimited = Reply::with_status(200, std::string(50000, 'z'));
  // Without an announced length, the limit has to hold by the bytes actually read.
  close_delimited.content_length = false;
  p.server.script("/long", {close_delimited});
  p.server.script("/moved", {Reply::with_status(301)});
  p.server.script("/gone", {Reply::with_status(404, "nothing")});

  auto exact = panel_get(p.server.base_url(), "exact", p.trust, p.limits, 1000);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->cut);

  auto over = panel_get(p.server.base_url(), "over", p.trust, p.limits, 1000);
  ASSERT_TRUE(over.has_value()) << over.error().text();
  EXPECT_EQ(over->body, std::string(1000, 'y'));
  EXPECT_TRUE(over->cut);

  auto long_body = panel_get(p.server.base_url(), "long", p.trust, p.limits, 16384);
  ASSERT_TRUE(long_body.has_value()) << long_body.error().text();
  // The server has 50000 bytes to send, yet the body must stop at exactly the limit, without the
  // extra byte that panel_get reads to notice the excess.
  EXPECT_EQ(long_body->body.size(), 16384u);
  EXPECT_TRUE(long_body->cut);

  // The 301 must surface as a status of its own, which shows that a redirect is not followed.
  for (auto [path, code] : {std::pair{"moved", 301}, std::pair{"gone", 404}}) {
    auto got = panel_get(p.server.base_url(), path, p.trust, p.limits, 1000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "the panel answered " + std::to_string(code));
  }
}

TEST(PanelGet, SlowBodyStoppedAtTheDeadlineAndWrongPinUnreachable) {
  Panel p;
  Reply slow = Reply::with_status(200, std::string(20000, 's'));
  // The server sends 10000 bytes and then pauses for 600 ms, against a deadline of 300 ms. The
  // read that waits through the pause stays within its own 5 s timeout, so it is the deadline test
  // ahead of the next read that ends the call.
  slow.pause_at = 10000;
  slow.pause_for = 600ms;
  p.server.script("/slow", {slow});
  p.limits.deadline = 300ms;
  auto got = panel_get(p.server.base_url(), "slow", p.trust, p.limits, 100000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PanelError::Kind::TimedOut);

  // A pin that does not belong to the server's key, so the connection must fail before any answer
  // is read.
  HostTrust wrong = HostTrust::pinned(Bytes32{1, 2, 3});
  // Fresh limits keep the shortened deadline above out of this case; the failure has to come from
  // the pin.
  auto refused = panel_get(p.server.base_url(), "slow", wrong, PanelLimits{}, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PanelError::Kind::Unreachable);
  EXPECT_NE(refused.error().message.find("the host's key doesn't match the pin"), std::string::npos)
      << refused.error().message;
}

TEST(PanelThreads, StatusAndNewsSendOneMessageEach) {
  Panel p;
  p.server.script("/api/server-status", {Reply::with_status(503)});
  p.server.script("/api/news", {Reply::with_status(200, posts_json(3))});
  {
    auto [tx, rx] = StatusChannel::make();
    // std::thread copies the limits and the trust, so the detached thread holds no reference to p.
    // The slash at the end of the base must not end up doubled in the path.
    std::thread(fetch_server_status, std::move(tx), p.server.base_url() + "/", p.limits, p.trust).detach();
    auto got = rx.wait_for(10s);
    ASSERT_FALSE(got.has_value());
    // Compares the whole error, so the status code must survive the way through the channel.
    EXPECT_EQ(got.error(), PanelError::bad_status(503));
    // With no panel status and no notice, as after a failed fetch, the result is unavailable.
    EXPECT_EQ(make_server_status(std::nullopt, std::nullopt), ServerStatus::unavailable());
  }
  {
    auto [tx, rx] = NewsChannel::make();
    std::thread(fetch_news, std::move(tx), p.server.base_url(), p.limits, p.trust).detach();
    auto got = rx.wait_for(10s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(titles(*got), numbered(1, 3));
  }
  // An oversized status answer is refused even though its start would read.
  std::string big =
      R"({"login_server":true,"char_server":true,"map_server":true,"pad":")" + std::string(16384, 'p') + "\"}";
  // The padding alone fills the 16384 bytes allowed for a status, so with its other members the
  // body is over the limit and arrives cut.
  p.server.script("/api/server-status", {Reply::with_status(200, big)});
  {
    auto [tx, rx] = StatusChannel::make();
    // Called directly instead of on a thread, so the message is already in the channel when the
    // wait below starts.
    fetch_server_status(std::move(tx), p.server.base_url(), p.limits, p.trust);
    auto got = rx.wait_for(1s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, PanelError::Kind::BadAnswer);
  }
  // A news answer over the byte limit keeps the posts that arrived whole.
  p.limits.max_bytes = posts_json(10).find(post_json(6)) + 10;
  // The byte limit set above ends ten bytes into the sixth post. This is the same cut as in the
  // parser test, only made by panel_get this time.
  p.server.script("/api/news", {Reply::with_status(200, posts_json(10))});
  {
    auto [tx, rx] = NewsChannel::make();
    fetch_news(std::move(tx), p.server.base_url(), p.limits, p.trust);
    auto got = rx.wait_for(1s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The sixth post is incomplete and must be missing, without an error for the five before it.
    EXPECT_EQ(titles(*got), numbered(1, 5));
  }
}

// A panel thread still in its TLS handshake when the program ends goes on
// while the process runs its exit handlers (a player closing the launcher
// during a slow fetch): the TLS library must still be whole for it then.
TEST(PanelThreads, AFetchGoingOnPastTheEndOfTheProgramEndsCleanly) {
  // The case needs a process of its own, because exit handlers run only when a process ends and
  // this one still has results to report.
  test::ProgramRun run;
  run.start(OV_PANEL_EXIT_PROBE, {}, current_environment());
  // 60 s is as long as the probe's three waits of 20 s together, so a stuck step is normally
  // reported by the probe itself. Its standard error is printed on failure to show how far it got.
  EXPECT_EQ(run.wait_for_exit(60s), 0) << run.stderr_text();
  // The exit status alone does not tell how the fetch ended. This text shows that it came back
  // with a proper Unreachable error rather than vanishing without a message.
  EXPECT_NE(run.stderr_text().find("panel_exit_probe: the fetch ended: could not reach the panel: "), std::string::npos)
      << run.stderr_text();
}

}  // namespace
}  // namespace ov
