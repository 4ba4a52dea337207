/*
 * Asks the web panel for the server status and the news over HTTPS and turns the answers into
 * bounded, cleaned values. A thread body takes the raw bytes from panel_get, hands them to the
 * matching parse function and sends the result or the error as its one message. Parsing has two
 * steps: the streaming readers check the JSON's shape and fill raw structs, then the public
 * functions convert, clean and filter those. The cut flag set by panel_get steers both parsers,
 * since a shortened status is refused while shortened news keeps its complete posts. Nothing
 * mutable is kept between calls, so the two threads share no state here.
 */
#include "fetch/panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "base/url.h"
#include "net/tls.h"

namespace ov {

namespace {

// The characters the panel may not smuggle into what the window shows: C0
// controls other than TAB and LF, DEL and C1, zero-width characters and
// direction marks, bidirectional embeddings, overrides and isolates, BOM.
bool dropped_from_panel_text(char32_t c) {
  // TAB (0x09) and LF (0x0a) fall in the gap between the first two ranges. CR (0x0d) lies inside
  // the second, so a CR LF pair comes out as a plain LF.
  if (c <= 0x08) return true;
  if (c >= 0x0b && c <= 0x1f) return true;
  if (c >= 0x7f && c <= 0x9f) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x202a && c <= 0x202e) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return c == 0xfeff;
}

// A status body of 16385 bytes or more comes back from panel_get marked as cut, and
// parse_server_status then refuses it.
constexpr std::size_t kStatusMaxBytes = 16384;
// The panel's documents may nest 127 levels; the 128th is refused.
constexpr json::Options kPanelJson{127};
// Bounds what is stored, not what is parsed: a fault in a later post still fails the array. The
// count is taken before blank posts are left out, so fewer than 20 may remain even when the answer
// holds more.
constexpr std::size_t kMaxNewsPosts = 20;

PanelError bad_answer() { return PanelError::of(PanelError::Kind::BadAnswer); }

// Integers beyond 2^53 may be rounded here. players_from does not notice, as it clamps at a
// million, and number_text formats the two 64-bit kinds itself and calls this for Float and Big
// only.
double number_as_double(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      return static_cast<double>(n.u);
    case json::Number::Kind::Negative:
      return static_cast<double>(n.i);
    case json::Number::Kind::Float:
      return n.f;
    case json::Number::Kind::Big:
      break;
  }
  // Integers wider than 64 bits count by their nearest double, as any
  // other JSON number would.
  return std::strtod(n.text.c_str(), nullptr);
}

// The status answer's "online_players": a number of either sign, clamped,
// fraction dropped; anything that is not a number counts as nobody.
std::uint32_t players_from(const json::Value& v) {
  const auto* n = std::get_if<json::Number>(&v.v);
  // A missing online_players ends here too, because the value then stays default-made and holds no
  // number.
  if (!n) return 0;
  double d = number_as_double(*n);
  // The range is settled before the cast, since converting a double that does not fit the integer
  // type is undefined behaviour. 12.7 becomes 12, 0.4 becomes 0, and 1e300 stops at the clamp.
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 1000000.0) return 1000000;
  return static_cast<std::uint32_t>(d);
}

// The answer after the shape check alone: the flags were real booleans, while players holds
// whatever value came, for players_from to judge.
struct RawStatus {
  bool login = false, chars = false, map = false;
  json::Value players;
};

// Accepts an object with named members, or an array of exactly four values in the order login,
// chars, map, players. Text after the value is not looked at here; the caller has to call finish()
// for that.
json::Result<RawStatus> read_raw_status(json::Reader& r) {
  auto type = r.peek();
  if (!type) return ov::unexpected(type.error());
  RawStatus raw;
  if (*type == json::Type::Array) {
    if (auto b = r.begin_array("struct Raw"); !b) return ov::unexpected(b.error());
    bool* slots[3] = {&raw.login, &raw.chars, &raw.map};
    // An array that ends early is noticed at the index it lacks: [true,true,true] stops with i = 3
    // and reports length 3.
    for (int i = 0; i < 4; ++i) {
      auto more = r.next_element();
      if (!more) return ov::unexpected(more.error());
      if (!*more)
        return ov::unexpected(r.error(fmt::format("invalid length {}, expected struct Raw with 4 elements", i)));
      if (i < 3) {
        auto b = r.read_bool();
        if (!b) return ov::unexpected(b.error());
        *slots[i] = *b;
      } else {
        auto v = r.read_value();
        if (!v) return ov::unexpected(v.error());
        raw.players = std::move(*v);
      }
    }
    // A fifth element makes this fail, so [true,true,true,1,2] is refused after its first four
    // values were read.
    if (auto e = r.end_array(); !e) return ov::unexpected(e.error());
    return raw;
  }
  // Whatever is not an array comes this way, and begin_object is the step that turns down a string
  // or a number.
  if (auto b = r.begin_object("struct Raw"); !b) return ov::unexpected(b.error());
  // The optionals tell a flag that was never given from one given as false, and a slot already
  // filled reveals a repeated key.
  std::optional<bool> login, chars, map;
  // raw.players cannot show by itself whether it was set, since null is an accepted value, so the
  // repeat check needs its own flag.
  bool have_players = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return ov::unexpected(key.error());
    if (!*key) break;
    const std::string& k = **key;
    std::optional<bool>* slot = k == "login_server"  ? &login
                                : k == "char_server" ? &chars
                                : k == "map_server"  ? &map
                                                     : nullptr;
    if (slot) {
      if (*slot) return ov::unexpected(r.error(fmt::format("duplicate field `{}`", k)));
      auto b = r.read_bool();
      if (!b) return ov::unexpected(b.error());
      *slot = *b;
    } else if (k == "online_players") {
      if (have_players) return ov::unexpected(r.error("duplicate field `online_players`"));
      auto v = r.read_value();
      if (!v) return ov::unexpected(v.error());
      raw.players = std::move(*v);
      have_players = true;
    } else if (auto s = r.skip_value(); !s) {
      return ov::unexpected(s.error());
    }
  }
  // Only the three flags are required; an absent online_players is no error.
  if (!login) return ov::unexpected(r.error("missing field `login_server`"));
  if (!chars) return ov::unexpected(r.error("missing field `char_server`"));
  if (!map) return ov::unexpected(r.error("missing field `map_server`"));
  raw.login = *login;
  raw.chars = *chars;
  raw.map = *map;
  return raw;
}

// One post as it arrived: each member may be absent or hold a value of any JSON type.
struct RawPost {
  std::optional<json::Value> title, content, author, created_at;
};

// Takes an object, or an array of exactly four values. The types of the values are left alone, so
// a title of true reads without error and is shown as empty later, whereas a wrong shape fails the
// whole news array.
json::Result<RawPost> read_raw_post(json::Reader& r) {
  auto type = r.peek();
  if (!type) return ov::unexpected(type.error());
  RawPost post;
  // Both forms write through these pointers, by position in the array form and by index into kKeys
  // in the object form. The two orders must stay the same.
  std::optional<json::Value>* fields[4] = {&post.title, &post.content, &post.author, &post.created_at};
  if (*type == json::Type::Array) {
    if (auto b = r.begin_array("struct RawPost"); !b) return ov::unexpected(b.error());
    for (int i = 0; i < 4; ++i) {
      auto more = r.next_element();
      if (!more) return ov::unexpected(more.error());
      if (!*more)
        return ov::unexpected(r.error(fmt::format("invalid length {}, expected struct RawPost with 4 elements", i)));
      auto v = r.read_value();
      if (!v) return ov::unexpected(v.error());
      *fields[i] = std::move(*v);
    }
    if (auto e = r.end_array(); !e) return ov::unexpected(e.error());
    return post;
  }
  if (*type != json::Type::Object) return ov::unexpected(r.invalid_type("struct RawPost"));
  if (auto b = r.begin_object("struct RawPost"); !b) return ov::unexpected(b.error());
  static constexpr std::string_view kKeys[4] = {"title", "content", "author", "created_at"};
  bool seen[4] = {false, false, false, false};
  for (;;) {
    auto key = r.next_key();
    if (!key) return ov::unexpected(key.error());
    if (!*key) break;
    int slot = -1;
    for (int i = 0; i < 4; ++i)
      if (**key == kKeys[i]) slot = i;
    // The value of an unknown member has to be consumed as well, or the next call for a key would
    // meet that value instead.
    if (slot < 0) {
      if (auto s = r.skip_value(); !s) return ov::unexpected(s.error());
      continue;
    }
    if (seen[slot]) return ov::unexpected(r.error(fmt::format("duplicate field `{}`", kKeys[slot])));
    seen[slot] = true;
    auto v = r.read_value();
    if (!v) return ov::unexpected(v.error());
    *fields[slot] = std::move(*v);
  }
  return post;
}

// Reads the array element by element into `posts`, which outlives a failure
// so that a cut answer keeps what arrived complete.
json::Result<void> read_news_array(json::Reader& r, std::vector<RawPost>& posts) {
  if (auto b = r.begin_array("a sequence"); !b) return ov::unexpected(b.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return ov::unexpected(more.error());
    if (!*more) break;
    // A post reaches the list only after it was read whole, so a failure in the middle of one
    // leaves no half-filled entry behind.
    auto post = read_raw_post(r);
    if (!post) return ov::unexpected(post.error());
    if (posts.size() < kMaxNewsPosts) posts.push_back(std::move(*post));
  }
  // Text after the closing bracket fails the read when the posts are already stored, so a failure
  // here does not mean that the list is empty.
  return r.finish();
}

// 64-bit integers keep their digits, such as 42 or -7. The other kinds go through a double and
// gain ".0" when the result has neither point nor exponent, so 3.0 is shown as 3.0 and 2.5 stays
// 2.5.
std::string number_text(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      return fmt::format("{}", n.u);
    case json::Number::Kind::Negative:
      return fmt::format("{}", n.i);
    case json::Number::Kind::Float:
    case json::Number::Kind::Big:
      break;
  }
  double d = number_as_double(n);
  std::string s = fmt::format("{}", d);
  // An integer past the range of double becomes infinity in strtod; the isfinite test keeps that
  // from reading "inf.0".
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t max_chars) {
  // With no room even for the ellipsis the result is empty. Returning early also keeps max_chars -
  // 1 below from wrapping round.
  if (max_chars == 0) return {};
  std::string kept;
  std::size_t count = 0;
  std::size_t cut_at = 0;  // byte length of the first max_chars - 1 kept characters
  for (std::size_t i = 0; i < text.size() && count <= max_chars;) {
    // next_scalar moves i past the character it returns, which is why the loop has no step of its
    // own. The loop stops once one character over the limit was kept, as that settles that a cut
    // is needed.
    char32_t c = next_scalar(text, i);
    if (dropped_from_panel_text(c)) continue;
    append_utf8(kept, c);
    ++count;
    // With a limit of 5, "abcdef" records 4 bytes here and ends as "abcd" plus the ellipsis. With
    // a limit of 1 this never matches, cut_at stays 0 and the ellipsis stands alone.
    if (count == max_chars - 1) cut_at = kept.size();
  }
  if (count > max_chars) {
    kept.resize(cut_at);
    append_utf8(kept, U'\u2026');
  }
  // Trim after the cut, so leading blanks count towards the limit.
  std::size_t begin = 0;
  while (begin < kept.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_scalar(kept, j))) break;
    begin = j;
  }
  std::size_t end = kept.size();
  // Going backwards, the start of the last character must be found first by stepping over
  // continuation bytes (10xxxxxx). A final U+3000 takes three bytes, so start moves back two
  // before the character is decoded.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(kept[start]) & 0xc0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_scalar(kept, j))) break;
    end = start;
  }
  return kept.substr(begin, end - begin);
}

PanelError PanelError::unreachable(std::string_view text) {
  return PanelError{Kind::Unreachable, 0, sanitize_text(text, 200)};
}

std::string PanelError::text() const {
  switch (kind) {
    case Kind::InvalidAddress:
      return "the panel address is not valid";
    case Kind::TimedOut:
      return "the panel did not answer in time";
    case Kind::Status:
      return fmt::format("the panel answered {}", status);
    case Kind::Unreachable:
      return fmt::format("could not reach the panel: {}", message);
    case Kind::BadAnswer:
      return "the panel's answer was not understood";
    case Kind::TooLarge:
      return "the panel's answer was too large";
    case Kind::Ended:
      return "the panel check ended unexpectedly";
  }
  return {};
}

HostTrust panel_trust(const Endpoints& endpoints) {
  if (endpoints.panel_pin) {
    if (auto pin = decode_base64_32(*endpoints.panel_pin)) return HostTrust::pinned(*pin);
  }
  return HostTrust::built_in_roots();
}

PanelError panel_error_from_io(const IoError& error) {
  // On POSIX systems a socket call that runs into its time limit reports EAGAIN or EWOULDBLOCK.
  // The two may be the same number, which this condition allows and two case labels would not.
  if (error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT) {
    return PanelError::of(PanelError::Kind::TimedOut);
  }
  return PanelError::unreachable(error.text());
}

std::string ServerStatus::debug_text() const {
  switch (kind) {
    case Kind::Online:
      return fmt::format("Online {{ players: {} }}", players);
    case Kind::Offline:
      return fmt::format("Offline {{ players: {} }}", players);
    case Kind::Maintenance:
      // Doubled braces are fmt's way to print a single one. The message goes through quoted_name,
      // so a quote or a line break in it appears escaped.
      return fmt::format("Maintenance {{ message: {} }}", quoted_name(message));
    case Kind::Unavailable:
      return "Unavailable";
  }
  return {};
}

ov::expected<PanelStatus, PanelError> parse_server_status(const PanelBody& answer) {
  // A cut answer is never read: its first bytes could pass for a whole one.
  if (answer.cut) return ov::unexpected(bad_answer());
  json::Reader r(answer.body, kPanelJson);
  auto raw = read_raw_status(r);
  // finish() refuses a second document or stray characters after the first. The reader's own
  // wording is dropped, as each failure here becomes the same BadAnswer.
  if (!raw || !r.finish()) return ov::unexpected(bad_answer());
  PanelStatus status;
  // One server down is enough, and the player count is kept all the same: three players with
  // char_server false give offline with 3.
  status.offline = !(raw->login && raw->chars && raw->map);
  status.players = players_from(raw->players);
  return status;
}

ServerStatus make_server_status(const std::optional<PanelStatus>& panel,
                                const std::optional<StatusOverride>& override_) {
  // A notice without text still means maintenance, with an empty message.
  if (override_ && override_->maintenance) return ServerStatus::maintenance(sanitize_text(override_->message, 4000));
  if (panel) return panel->offline ? ServerStatus::offline(panel->players) : ServerStatus::online(panel->players);
  // Kept apart from offline, which requires an answer from the panel.
  return ServerStatus::unavailable();
}

std::string json_display_text(const std::optional<json::Value>& value, std::size_t limit) {
  if (!value) return {};
  if (const auto* s = std::get_if<std::string>(&value->v)) return sanitize_text(*s, limit);
  if (const auto* n = std::get_if<json::Number>(&value->v)) return sanitize_text(number_text(*n), limit);
  return {};
}

ov::expected<std::vector<NewsPost>, PanelError> parse_news(const PanelBody& answer) {
  std::vector<RawPost> raw;
  json::Reader r(answer.body, kPanelJson);
  // A failed read has three outcomes: a whole answer is refused, a cut one without a complete post
  // is TooLarge, and a cut one with posts goes on with them. The cause of the failure is not
  // looked at, so faulty JSON ahead of the cut also just ends the list.
  if (!read_news_array(r, raw)) {
    if (!answer.cut) return ov::unexpected(bad_answer());
    if (raw.empty()) return ov::unexpected(PanelError::of(PanelError::Kind::TooLarge));
  }
  std::vector<NewsPost> posts;
  for (const RawPost& p : raw) {
    NewsPost post{json_display_text(p.title, 120), json_display_text(p.content, 4000), json_display_text(p.author, 40),
                  json_display_text(p.created_at, 32)};
    // Tested after the cleaning, so a title made only of blanks counts as empty. An author or a
    // date alone does not keep a post, but content without a title does.
    if (post.title.empty() && post.content.empty()) continue;
    posts.push_back(std::move(post));
  }
  return posts;
}

namespace {

// The HTTP client's failures: its time-outs and would-block or timed-out
// I/O are the panel not answering in time; anything else is unreachable.
PanelError panel_error_from_http(const HttpError& e) {
  switch (e.kind) {
    case HttpError::Kind::Timeout:
      return PanelError::of(PanelError::Kind::TimedOut);
    case HttpError::Kind::Io:
      if (e.os_code == EAGAIN || e.os_code == EWOULDBLOCK || e.os_code == ETIMEDOUT) {
        return PanelError::of(PanelError::Kind::TimedOut);
      }
      return PanelError::unreachable(e.text());
    case HttpError::Kind::Scheme:
    case HttpError::Kind::Other:
      break;
  }
  return PanelError::unreachable(e.text());
}

}  // namespace

// Checks and rewrites the address, sends the request, then reads the body until its end, the byte
// limit or the deadline. A body over the limit is no error here: it is returned shortened and
// marked, and the caller decides what that means.
ov::expected<PanelBody, PanelError> panel_get(std::string_view base_url, std::string_view endpoint,
                                              const HostTrust& trust, const PanelLimits& limits,
                                              std::uint64_t max_bytes) {
  auto parsed = parse_url(base_url);
  if (!parsed) return ov::unexpected(PanelError::of(PanelError::Kind::InvalidAddress));
  Url url = std::move(*parsed);
  if (url.scheme != "https" || url.host_kind == HostKind::None || url.host.empty() || !url.username.empty() ||
      url.has_password) {
    return ov::unexpected(PanelError::of(PanelError::Kind::InvalidAddress));
  }
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  // With all trailing slashes gone, exactly one separates path and endpoint: /panel, /panel/ and
  // /panel// each lead to /panel/api/news.
  url.path += '/';
  url.path += endpoint;
  url.query.reset();
  url.fragment.reset();
  const std::string request_url = url.href();

  // Started before the agent is built, so connecting and waiting for the response head use up part
  // of the deadline too.
  const auto start = std::chrono::steady_clock::now();
  auto agent = build_agent(trust, AgentTimeouts{limits.first_timeout, limits.second_timeout, limits.second_timeout});
  if (!agent)
    return ov::unexpected(PanelError::unreachable(fmt::format("could not set up TLS: {}", agent.error().text)));
  auto response = agent->get(request_url);
  if (!response) return ov::unexpected(panel_error_from_http(response.error()));
  // Anything but 200 is an error, including other successes and redirects; the body is not read
  // then.
  if (response->status() != 200) return ov::unexpected(PanelError::bad_status(response->status()));

  PanelBody out;
  std::array<std::uint8_t, 8192> buf;
  // One byte more than allowed is asked for, to tell a body of exactly max_bytes from a longer
  // one: with 1000, only a 1001st byte marks the answer as cut. The largest value stays as it is,
  // since adding 1 would wrap to 0 and nothing would be read.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  while (out.body.size() < cap) {
    // A read already under way is not interrupted but ends by its own timeout, so a call can last
    // somewhat longer than the deadline.
    if (std::chrono::steady_clock::now() - start > limits.deadline) {
      return ov::unexpected(PanelError::of(PanelError::Kind::TimedOut));
    }
    // Never reads past the cap: with 16385 bytes and full buffers the requests are 8192, 8192 and
    // 1.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - out.body.size()));
    auto n = response->read(std::span(buf.data(), want));
    // A failed read throws away the bytes that had arrived; only the byte limit produces a cut
    // body.
    if (!n) return ov::unexpected(panel_error_from_http(n.error()));
    if (*n == 0) break;
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (out.body.size() > max_bytes) {
    out.body.resize(max_bytes);
    out.cut = true;
  }
  return out;
}

// Takes its arguments by value because it can run on a detached thread that outlives the caller's
// variables.
void fetch_server_status(StatusChannel::Sender sender, std::string base_url, PanelLimits limits, HostTrust trust) {
  auto answer = panel_get(base_url, "api/server-status", trust, limits, kStatusMaxBytes);
  if (!answer) return sender.send(ov::unexpected(answer.error()));
  sender.send(parse_server_status(*answer));
}

// Unlike the status limit, which is a constant, the limit for news comes from the caller's
// PanelLimits.
void fetch_news(NewsChannel::Sender sender, std::string base_url, PanelLimits limits, HostTrust trust) {
  auto answer = panel_get(base_url, "api/news", trust, limits, limits.max_bytes);
  if (!answer) return sender.send(ov::unexpected(answer.error()));
  sender.send(parse_news(*answer));
}

}  // namespace ov
