#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/posix_io.h"
#include "deadline.h"
#include "net_fixture.h"

namespace ov {
namespace {

using namespace nettest;
using test::CertKind;
using test::HttpsServer;
using test::Reply;

const std::string kPin = "wsEtj4jVLrq8pjq4FzAxTG8SKFV+YLH2bto1s9FphzA=";

std::vector<std::string> bases(const DownloadClient& c) {
  std::vector<std::string> out;
  for (const auto& h : c.hosts) out.push_back(h.base);
  return out;
}

Reply file_reply(const std::string& body) {
  Reply r;
  r.body = body;
  r.ranges = true;
  return r;
}

// ---------------------------------------------------------------------------
// Building clients

TEST(DownloadClient, HostListFromManifest) {
  FetchedManifest f;
  f.host = HostEntry{"https://serve.example/rel/", HostTrust::pinned(*decode_base64_32(kPin))};
  f.manifest.mirrors = {"https://serve.example/rel/", "https://Mirror.example/", "https://mirror.example/",
                        "https://mirror.example//"};
  auto owner = make_flag();
  auto client = build_download_client(f, fast_policy(), owner);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  // The serving host first and once; byte-different mirrors are kept apart.
  EXPECT_EQ(bases(*client), (std::vector<std::string>{"https://serve.example/rel", "https://Mirror.example",
                                                      "https://mirror.example"}));
  EXPECT_EQ(client->hosts[1].origin, client->hosts[2].origin);
  // Built-in-root hosts share the default agent; the owner's flag is the client's.
  EXPECT_TRUE(client->hosts[1].agent.same_agent(client->default_agent));
  EXPECT_TRUE(client->hosts[2].agent.same_agent(client->default_agent));
  EXPECT_FALSE(client->hosts[0].agent.same_agent(client->default_agent));
  EXPECT_EQ(client->cancel, owner);
  EXPECT_EQ(client->policy, fast_policy());
}

TEST(DownloadClient, MirrorsPinnedOnlyOnTheMovedToOrigin) {
  RawManifest m;
  m.host_pin = kPin;
  m.moved_to = "https://new.example:443/releases/";
  const auto pinned = HostTrust::pinned(*decode_base64_32(kPin));
  const auto roots = HostTrust::built_in_roots();
  struct Case {
    const char* url;
    HostTrust want;
  } cases[] = {
      {"https://new.example/other/", pinned},
      {"https://NEW.example:443/", pinned},
      {"https://new.example:8443/", roots},
      {"https://old.example/releases/", roots},
      {"not a url", roots},
  };
  for (const auto& c : cases) EXPECT_EQ(host_pin_policy(m, c.url), c.want) << c.url;

  RawManifest no_move = m;
  no_move.moved_to.reset();
  EXPECT_EQ(host_pin_policy(no_move, "https://new.example/"), roots);
  RawManifest bad_pin = m;
  bad_pin.host_pin = "wsEtj4jVLrq8pjq4FzAxTG8SKFV+YLH2bto1s9FphzA";
  EXPECT_EQ(host_pin_policy(bad_pin, "https://new.example/"), roots);

  // A pinned serving host and a mirror on its origin share one agent.
  FetchedManifest f;
  f.manifest = m;
  f.manifest.mirrors = {"https://new.example/mirror/", "https://other.example/"};
  f.host = HostEntry{"https://new.example/releases/", pinned};
  auto client = build_download_client(f, fast_policy(), make_flag());
  ASSERT_TRUE(client.has_value());
  ASSERT_EQ(client->hosts.size(), 3u);
  EXPECT_TRUE(client->hosts[0].agent.same_agent(client->hosts[1].agent));
  EXPECT_TRUE(client->hosts[2].agent.same_agent(client->default_agent));
}

TEST(DownloadClient, BadHostEndsTheBuild) {
  auto r = client_from_hosts({HostEntry{"https://a.example/", HostTrust::built_in_roots()},
                              HostEntry{"http://b.example/", HostTrust::built_in_roots()}},
                             fast_policy());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DownloadError::Kind::BadAddress);

  FetchedManifest f;
  f.host = HostEntry{"https://a.example/", HostTrust::built_in_roots()};
  f.manifest.mirrors = {"http://b.example/"};
  auto built = build_download_client(f, fast_policy(), make_flag());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().text(), fmt::format("Download failed: bad download address: {}.", r.error().detail));
}

TEST(DownloadClient, SmallRules) {
  EXPECT_TRUE(same_host("https://a.example/x", "https://a.example/x//"));
  EXPECT_FALSE(same_host("https://A.example/", "https://a.example/"));
  EXPECT_FALSE(same_host("https://a.example:443/", "https://a.example/"));
  EXPECT_EQ(url_host("not a url").error().text(), "bad download address: is not a valid url");
  EXPECT_EQ(url_host("mailto:x@example.com").error().text(), "bad download address: is not a valid url");
  EXPECT_EQ(url_host("https://[::1]:8443/x")->port, 8443);

  ManifestFetchSettings s;
  s.policy = fast_policy();
  s.cancel = make_flag();
  using std::chrono::nanoseconds;
  for (auto [in, out] :
       {std::pair<nanoseconds, nanoseconds>{10s, 5s}, {3s, 1500ms}, {nanoseconds(1), nanoseconds(0)}}) {
    s.deadline = in;
    auto half = with_half_timeout(s);
    EXPECT_EQ(half.deadline, out);
    EXPECT_EQ(half.policy, s.policy);
    EXPECT_EQ(half.cancel, s.cancel);
  }
  s.deadline.reset();
  EXPECT_FALSE(with_half_timeout(s).deadline.has_value());
}

// ---------------------------------------------------------------------------
// One download

class Download : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path dest = dir / "out/file.bin";
  std::filesystem::path part = dir / "out/file.bin.part";
  std::atomic<bool> cancel{false};
  Recorder sink;

  ov::expected<void, DownloadError> run(const DownloadClient& c, const FileRef& f,
                                        std::optional<std::uint64_t> offset = std::nullopt) {
    return download_file(c, f, dest, offset, sink, cancel);
  }
  void hold(const std::string& bytes) {
    std::filesystem::create_directories(part.parent_path());
    spit(part, bytes);
  }
};

TEST_F(Download, FreshFileIsVerifiedAndMovedIntoPlace) {
  HttpsServer server;
  const std::string body = random_bytes(300000);
  server.script("/files/a.bin", {file_reply(body)});
  auto client = client_for({&server});
  ASSERT_TRUE(run(client, ref_for("files/a.bin", body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  EXPECT_FALSE(std::filesystem::exists(part));
  auto log = server.request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(log[0].header("Range").has_value());
  auto reports = sink.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::tuple(body.size(), body.size(), std::uint64_t{0}));
  for (auto& [done, total, rate] : reports) EXPECT_EQ(total, body.size());
}

TEST_F(Download, SuccessiveDownloadsShareOneConnection) {
  HttpsServer server;
  const std::string body = random_bytes(300000);
  server.script("/a.bin", {file_reply(body)});
  auto client = client_for({&server});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
    std::filesystem::remove(dest);
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Download, ResumesFromTheWorkingFile) {
  HttpsServer server;
  const std::string body = random_bytes(200000);
  server.script("/a.bin", {file_reply(body)});
  hold(body.substr(0, 1000));
  ASSERT_TRUE(run(client_for({&server}), ref_for("a.bin", body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  auto log = server.request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Range"), "bytes=1000-");
}

TEST_F(Download, ResumeAnsweredWithWholeFileOrRefused) {
  const std::string body = random_bytes(50000);
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
  };
  Reply ignores_range;
  ignores_range.body = body;
  Reply refused = Reply::with_status(416);
  Reply wrong_range = Reply::with_status(206, body.substr(5));
  wrong_range.headers.emplace_back("Content-Range", "bytes 5-49999/50000");
  std::vector<Case> cases = {
      {"200 to a range", {ignores_range}, 1},
      {"416 to a range", {refused, ignores_range}, 2},
      {"206 for another range", {wrong_range, ignores_range}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.script("/a.bin", c.replies);
    hold(body.substr(0, 1000));
    auto client = client_for({&server});
    client.policy.attempts = 0;  // all of it happens inside one attempt
    ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
    EXPECT_EQ(slurp(dest), body);
    auto log = server.request_log();
    ASSERT_EQ(log.size(), c.requests);
    EXPECT_EQ(log.front().header("Range"), "bytes=1000-");
    EXPECT_FALSE(log.back().header("Range").has_value() && c.requests > 1);
    std::filesystem::remove(dest);
  }
}

TEST_F(Download, WrongDigestAfterResumeStartsOverOnceFromZero) {
  HttpsServer server;
  const std::string body = random_bytes(80000);
  server.script("/a.bin", {file_reply(body)});
  hold(std::string(1000, 'x'));  // not the file's first bytes
  auto client = client_for({&server});
  client.policy.attempts = 0;  // the fresh start is not a counted retry
  ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  auto log = server.request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Range"), "bytes=1000-");
  EXPECT_FALSE(log[1].header("Range").has_value());
}

TEST_F(Download, WorkingFileAlreadyCompleteOrTooLong) {
  HttpsServer server;
  const std::string body = random_bytes(70000);
  server.script("/a.bin", {file_reply(body)});
  auto client = client_for({&server});

  hold(body);
  ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_EQ(sink.reports(), (std::vector{std::tuple(body.size(), body.size(), std::uint64_t{0})}));

  for (const std::string& held : {body + "extra", std::string(body.size(), 'y')}) {
    std::filesystem::remove(dest);
    hold(held);
    ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
    EXPECT_EQ(slurp(dest), body);
    EXPECT_FALSE(server.request_log().back().header("Range").has_value());
  }
  EXPECT_EQ(server.requests(), 2u);
}

TEST_F(Download, WorkingFileLockedOrNotAFile) {
  HttpsServer server;
  const std::string body = random_bytes(1000);
  server.script("/a.bin", {file_reply(body)});
  auto client = client_for({&server});

  hold("abc");
  auto fd = open_fd(part.c_str(), O_RDWR);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::flock(fd->get(), LOCK_EX), 0);
  auto busy = run(client, ref_for("a.bin", body));
  fd->reset();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), "another download is writing this file");
  EXPECT_EQ(slurp(part), "abc");

  std::filesystem::remove(part);
  std::filesystem::create_directory(part);
  auto folder = run(client, ref_for("a.bin", body));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "disk error: the working file is not a regular file");

  std::filesystem::remove(part);
  std::filesystem::create_symlink(dir / "elsewhere", part);
  auto link = run(client, ref_for("a.bin", body));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(), "disk error: the working file is not a regular file");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(Download, SecondDownloaderOfOneDestinationIsBusy) {
  HttpsServer server;
  const std::string body = random_bytes(100000);
  Reply slow = file_reply(body);
  slow.pause_at = 1000;
  slow.pause_for = 200ms;
  server.script("/a.bin", {slow});
  auto client = client_for({&server});
  std::optional<ov::expected<void, DownloadError>> first;
  std::thread t([&] {
    Recorder own;
    first = download_file(client, ref_for("a.bin", body), dest, std::nullopt, own, cancel);
  });
  EXPECT_TRUE(test::poll_until(
      "the first download's request", 30s, [&] { return server.requests() > 0; }, 5ms));
  auto second = run(client, ref_for("a.bin", body));
  t.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, DownloadError::Kind::Busy);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(slurp(dest), body);
}

// A byte that changes in the working file after its chunk was written and
// checked (here while the host pauses halfway) is found by the final read of
// the whole file: the file is fetched again instead of moved into place.
TEST_F(Download, AByteChangedOnDiskAfterItsChunkIsFoundBeforeTheRename) {
  HttpsServer server;
  constexpr std::uint64_t kHalf = 1 << 20;  // two of the body writer's buffers
  const std::string body = random_bytes(2 * kHalf);
  Reply paused = file_reply(body);
  paused.pause_at = kHalf;
  paused.pause_for = 3s;
  server.script("/a.bin", {paused, file_reply(body)});
  auto policy = fast_policy();
  policy.io_timeout = 20s;
  policy.response_timeout = 20s;
  auto client = client_for({&server}, policy);
  std::optional<ov::expected<void, DownloadError>> result;
  std::thread t([&] { result = run(client, ref_for("a.bin", body)); });
  // Once the second buffer is on disk, the first one was written and checked.
  bool changed = false;
  for (auto until = std::chrono::steady_clock::now() + 2500ms; !changed && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::error_code ec;
    if (std::filesystem::file_size(part, ec) < kHalf || ec) continue;
    const std::uint8_t other = static_cast<std::uint8_t>(body[10]) ^ 0xFF;
    auto fd = open_fd(part.c_str(), O_WRONLY);
    changed = fd && write_all_at(fd->get(), std::span(&other, 1), 10);
    break;
  }
  t.join();
  ASSERT_TRUE(changed) << "the first half never reached the working file, or it could not be changed";
  ASSERT_TRUE(result && result->has_value()) << (result ? result->error().text() : "no result");
  EXPECT_TRUE(slurp(dest) == body) << "the changed byte was moved into place";
  EXPECT_EQ(server.requests(), 2u);
}

TEST_F(Download, HostOrderRetriesAndFlags) {
  HttpsServer down, up;
  const std::string body = random_bytes(5000);
  down.script("/a.bin", {Reply::with_status(503)});
  up.script("/a.bin", {file_reply(body)});
  auto policy = fast_policy();
  policy.attempts = 2;
  policy.backoff_base = 20ms;
  policy.backoff_max = 1s;
  auto client = client_for({&down, &up}, policy);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(down.requests(), 3u);  // the first try and two retries
  EXPECT_EQ(up.requests(), 1u);
  EXPECT_GE(took, 30ms);  // waits of [10, 20) and [20, 40) ms
  EXPECT_TRUE(client.hosts[0].recently_failed->load());
  EXPECT_FALSE(client.hosts[1].recently_failed->load());

  // The flagged host goes last, with a single try.
  auto sources = download_sources(client, "b.bin");
  ASSERT_TRUE(sources.has_value());
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].url, up.base_url() + "/b.bin");
  EXPECT_EQ((*sources)[1].url, down.base_url() + "/b.bin");
  EXPECT_EQ((*sources)[0].retries, 2u);
  EXPECT_EQ((*sources)[1].retries, 0u);

  up.script("/b.bin", {Reply::with_status(404)});
  down.script("/b.bin", {Reply::with_status(503)});
  auto r = run(client, ref_for("b.bin", body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the host answered with status 503");
  EXPECT_EQ(up.requests("/b.bin"), 1u);  // 404 is given up at once
  EXPECT_EQ(down.requests("/b.bin"), 1u);
  EXPECT_FALSE(client.hosts[1].recently_failed->load());  // and does not flag

  // A success clears the flag.
  down.script("/c.bin", {file_reply(body)});
  up.script("/c.bin", {Reply::with_status(404)});
  std::filesystem::remove(dest);
  ASSERT_TRUE(run(client, ref_for("c.bin", body)).has_value());
  EXPECT_FALSE(client.hosts[0].recently_failed->load());
}

TEST_F(Download, FailuresAndTheirTexts) {
  const std::string body = random_bytes(4096);
  Reply redirect = Reply::with_status(302);
  redirect.headers.emplace_back("Location", "https://elsewhere.example/a.bin");
  Reply cut = file_reply(body);
  cut.cut_after = 1000;
  Reply wrong = file_reply(random_bytes(4096, 7));
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
    std::size_t requests;  // with attempts 3
    bool flags_host;
  } cases[] = {
      {"redirect", redirect, "the host sent a redirect (302), which is refused", 1, false},
      {"not found", Reply::with_status(404), "the host answered with status 404", 1, false},
      {"too many requests", Reply::with_status(429), "the host answered with status 429", 4, true},
      // Each retry resumes where the last one was cut: got counts every byte held.
      {"body cut short", cut, "download ended early: 4000 of 4096 bytes", 4, true},
      {"wrong bytes", wrong, "downloaded file failed verification", 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.script("/a.bin", {c.reply});
    auto policy = fast_policy();
    policy.attempts = 3;
    auto client = client_for({&server}, policy);
    auto r = run(client, ref_for("a.bin", body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(client.hosts[0].recently_failed->load(), c.flags_host);
    EXPECT_FALSE(std::filesystem::exists(dest));
    std::error_code ec;
    std::filesystem::remove(part, ec);
  }
}

TEST_F(Download, EndedEarlyKeepsBytesForTheNextCall) {
  HttpsServer server;
  const std::string body = random_bytes(4096);
  Reply cut = file_reply(body);
  cut.cut_after = 1000;
  server.script("/a.bin", {cut, file_reply(body)});
  auto client = client_for({&server});
  client.policy.attempts = 0;
  auto first = run(client, ref_for("a.bin", body));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "download ended early: 1000 of 4096 bytes");
  EXPECT_EQ(slurp(part), body.substr(0, 1000));
  ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  EXPECT_EQ(server.request_log().back().header("Range"), "bytes=1000-");
}

// The bytes that came just before a stall are reported while it lasts, when
// their report falls due, not only once more bytes come after it: a bar that
// showed the first piece of a burst and then nothing for the whole stall
// would tell the player less than had arrived.
TEST_F(Download, BytesThatCameBeforeAStallAreReportedDuringIt) {
  const std::string body = random_bytes(128 * 1024);
  const std::uint64_t half = body.size() / 2;
  // Four pieces 10 ms apart: all but the first come within 100 ms of its report.
  Reply held = file_reply(body);
  held.piece_size = 16 * 1024;
  held.piece_gap = 10ms;
  held.pause_at = half;
  held.pause_for = 1500ms;
  HttpsServer server;
  server.script("/a.bin", {held});
  auto client = client_for({&server});
  ASSERT_TRUE(run(client, ref_for("a.bin", body)).has_value());
  std::vector<std::uint64_t> dones;
  for (auto& [done, total, rate] : sink.reports()) dones.push_back(done);
  EXPECT_NE(std::find(dones.begin(), dones.end(), half), dones.end())
      << "no report of the " << half
      << " bytes before the stall; reports: " << fmt::format("{}", fmt::join(dones, ", "));
  ASSERT_FALSE(dones.empty());
  EXPECT_EQ(dones.back(), body.size());
}

// A stall is told while it lasts: a report at least once a second, the
// burst before it never read as a rate (it took a millisecond or two), and
// the rate falling to nothing once a second has passed without a byte. That
// second runs from the client's first report of the half, which comes after
// its last byte before the pause, not from the server's pause: on a loaded
// machine the first half may be read late, which only shortens the stall
// the client sees. The pause is three times the window, so what is left of
// it is still long enough to judge.
TEST_F(Download, AStallIsReportedWithAFallingRate) {
  const std::string body = random_bytes(128 * 1024);
  const std::uint64_t half = body.size() / 2;
  Reply held = file_reply(body);
  held.pause_at = half;
  held.pause_for = 3000ms;
  HttpsServer server;
  server.script("/a.bin", {held});
  // The pause outlasts the fast policy's read time-out; the stall must be
  // this attempt's, not cut short by a retry.
  auto policy = fast_policy();
  policy.io_timeout = 10s;
  auto client = client_for({&server}, policy);
  struct Timed {
    std::chrono::steady_clock::time_point at;
    std::uint64_t done, rate;
  };
  class TimedRecorder final : public ProgressSink {
   public:
    void report(std::uint64_t done, std::uint64_t, std::uint64_t rate) override {
      std::lock_guard lock(mu_);
      reports.push_back({std::chrono::steady_clock::now(), done, rate});
    }
    std::mutex mu_;
    std::vector<Timed> reports;
  } timed;
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(download_file(client, ref_for("a.bin", body), dest, std::nullopt, timed, cancel).has_value());
  EXPECT_EQ(server.requests(), 1u);
  const auto& r = timed.reports;
  std::string seen;
  for (const auto& t : r)
    seen += fmt::format(" {}@{}ms:{}", t.done,
                        std::chrono::duration_cast<std::chrono::milliseconds>(t.at - r.front().at).count(), t.rate);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().rate, 0u) << "the burst read as a rate:" << seen;
  const auto first_half = std::ranges::find_if(r, [&](const Timed& t) { return t.done >= half; });
  const auto after = std::ranges::find_if(r, [&](const Timed& t) { return t.done > half; });
  ASSERT_NE(first_half, r.end()) << seen;
  ASSERT_NE(after, r.end()) << seen;
  ASSERT_EQ(first_half->done, half) << seen;
  std::uint64_t highest = 0;
  for (auto t = first_half; t != after; ++t) {
    if (t != r.begin()) {
      EXPECT_LE(t->at - std::prev(t)->at, 1s) << "no report for a second of the stall:" << seen;
    }
    if (t->rate > 0) {
      EXPECT_TRUE(highest == 0 || t->rate <= std::prev(t)->rate) << "the rate rose in the stall:" << seen;
      highest = std::max(highest, t->rate);
    }
  }
  EXPECT_LE(after->at - std::prev(after)->at, 1s) << "no report for the stall's last second:" << seen;
  EXPECT_GT(highest, 0u) << "no rate in the stall:" << seen;
  // A report is timed here a little after the meter read its clock: a
  // quarter of a second covers a thread kept waiting in between.
  const auto quiet_from = first_half->at + 1s + 250ms;
  std::size_t judged = 0;
  for (auto t = first_half; t != after; ++t) {
    if (t->at < quiet_from) continue;
    ++judged;
    if (t->rate != 0) {
      ADD_FAILURE() << "a second without a byte still had a rate:" << seen;
      break;
    }
  }
  EXPECT_GT(judged, 0u) << "the stall the client saw was too short to judge:" << seen;
}

TEST_F(Download, StalledTransfer) {
  HttpsServer server;
  const std::string body = random_bytes(300000);
  Reply slow = file_reply(body);
  slow.pause_at = 70000;
  slow.pause_for = 400ms;
  server.script("/a.bin", {slow});
  auto policy = fast_policy();
  policy.attempts = 0;
  policy.response_timeout = 150ms;
  policy.min_rate = 10'000'000;
  auto client = client_for({&server}, policy);
  auto r = run(client, ref_for("a.bin", body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "download stalled");
  EXPECT_TRUE(client.hosts[0].recently_failed->load());
}

TEST_F(Download, RangeOfARemoteFile) {
  const std::string pack = random_bytes(10000);
  const std::string blob = pack.substr(100, 50);
  {
    HttpsServer server;
    server.script("/p.pack", {file_reply(pack)});
    auto client = client_for({&server});
    ASSERT_TRUE(run(client, ref_for("p.pack", blob), 100).has_value());
    EXPECT_EQ(slurp(dest), blob);
    EXPECT_EQ(server.request_log()[0].header("Range"), "bytes=100-149");
  }
  Reply whole;
  whole.body = pack;
  Reply other = Reply::with_status(206, pack.substr(0, 50));
  other.headers.emplace_back("Content-Range", "bytes 0-49/10000");
  for (const auto& reply : {whole, other}) {
    HttpsServer server;
    server.script("/p.pack", {reply});
    auto client = client_for({&server});
    std::filesystem::remove(dest);
    auto r = run(client, ref_for("p.pack", blob), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "the host can't serve part of a file");
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_FALSE(client.hosts[0].recently_failed->load());
  }
}

TEST_F(Download, FromAServedFolder) {
  TempDir site;
  std::filesystem::create_directories(site / "packs");
  const std::string pack = random_bytes(200000, 3);
  spit(site / "packs/p.pack", pack);
  HttpsServer server;
  server.serve_folder(site.path());
  auto client = client_for({&server});
  ASSERT_TRUE(run(client, ref_for("packs/p.pack", pack)).has_value());
  EXPECT_EQ(slurp(dest), pack);
  std::filesystem::remove(dest);
  ASSERT_TRUE(run(client, ref_for("packs/p.pack", pack.substr(1000, 5000)), 1000).has_value());
  EXPECT_EQ(slurp(dest), pack.substr(1000, 5000));
  auto missing = run(client, ref_for("packs/none.pack", pack));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "the host answered with status 404");
}

TEST_F(Download, AddressesAndEmptyHostList) {
  HttpsServer server;
  const std::string body = random_bytes(3000);
  server.script("/abs.bin", {file_reply(body)});
  auto client = client_for({&server});

  auto bad = run(client, ref_for("../a.bin", body));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DownloadError::Kind::BadAddress);
  EXPECT_FALSE(std::filesystem::exists(part.parent_path()));

  for (auto folder_only : {dir / "out/", dir / "out/.."}) {
    auto r = download_file(client, ref_for("a.bin", body), folder_only, std::nullopt, sink, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "disk error: the destination does not name a file");
  }
  EXPECT_EQ(server.requests(), 0u);

  auto empty = client_from_hosts({}, fast_policy());
  ASSERT_TRUE(empty.has_value());
  auto none = run(*empty, ref_for("a.bin", body));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "bad download address: there is no host to download from");
  EXPECT_FALSE(std::filesystem::exists(part));

  // An absolute URL on a listed origin goes through that host's agent…
  ASSERT_TRUE(run(client, ref_for(server.url("abs.bin"), body)).has_value());
  EXPECT_EQ(slurp(dest), body);
  // …on any other origin through the built-in roots, which refuse this host,
  // and no host flag changes.
  HttpsServer stranger;
  stranger.script("/abs.bin", {file_reply(body)});
  std::filesystem::remove(dest);
  auto r = run(client, ref_for(stranger.url("abs.bin"), body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DownloadError::Kind::Tls) << r.error().text();
  EXPECT_EQ(stranger.requests(), 0u);
  EXPECT_FALSE(client.hosts[0].recently_failed->load());
}

TEST_F(Download, PinRefusalReachesTheCaller) {
  HttpsServer server;
  server.script("/a.bin", {file_reply("x")});
  auto client = client_from_hosts(
      {HostEntry{server.base_url(), HostTrust::pinned(test::make_cert(CertKind::P256).pin)}}, fast_policy());
  ASSERT_TRUE(client.has_value());
  auto r = run(*client, ref_for("a.bin", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "secure connection failed: unexpected error: the host's key doesn't match the pin");
  EXPECT_TRUE(client->hosts[0].recently_failed->load());
  EXPECT_EQ(server.connections(), 1u);  // a TLS refusal is not retried
}

// The flag is raised at about the same point of the back-off every time, so
// a wait that looked at it less often than every 50 ms (or never) is late
// by the same much in every try. A thread that a busy machine left
// unscheduled for a while after the raise is late in one try alone: the
// fastest of a few tries is what is held to the bound.
TEST_F(Download, CancelDuringBackoffIsPrompt) {
  auto policy = fast_policy();
  policy.backoff_base = 10s;
  policy.backoff_max = 30s;
  hold("partial");
  constexpr int kTries = 5;
  for (bool client_flag : {false, true}) {
    SCOPED_TRACE(client_flag ? "client's flag" : "caller's flag");
    std::vector<std::string> lates;
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 1; attempt <= kTries && fastest >= 100ms; ++attempt) {
      HttpsServer server;
      server.script("/a.bin", {Reply::with_status(503)});
      auto client = client_for({&server}, policy);
      cancel = false;
      std::chrono::steady_clock::time_point raised_at;
      std::thread raiser([&] {
        // Past the limit the flag is raised all the same, so the run ends.
        (void)test::poll_until(
            "the first request", 30s, [&] { return server.requests() > 0; }, 2ms);
        std::this_thread::sleep_for(50ms);
        raised_at = std::chrono::steady_clock::now();
        (client_flag ? *client.cancel : cancel).store(true);
      });
      auto r = run(client, ref_for("a.bin", std::string(100, 'a')));
      auto late = std::chrono::steady_clock::now() - raised_at;
      raiser.join();
      fastest = std::min(fastest, late);
      lates.push_back(fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "download cancelled");
      EXPECT_EQ(server.requests(), 1u);
      EXPECT_EQ(slurp(part), "partial");
    }
    EXPECT_LT(fastest, 100ms) << "ended this long after the flag was raised, try by try: "
                              << fmt::format("{}", fmt::join(lates, ", "));
  }
}

TEST(Backoff, WaitsGrowAndStayBelowTheCap) {
  DownloadClient client;
  client.cancel = make_flag();
  client.policy.backoff_base = 4ms;
  client.policy.backoff_max = 20ms;
  std::atomic<bool> cancel{false};
  struct Case {
    std::uint32_t n;
    std::chrono::milliseconds low, high;
  } cases[] = {{1, 2ms, 4ms}, {3, 8ms, 16ms}, {30, 10ms, 20ms}};
  for (auto c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(backoff_sleep(client, c.n, cancel).has_value());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.low) << c.n;
    EXPECT_LT(took, c.high + 100ms) << c.n;
  }
  client.cancel->store(true);
  EXPECT_EQ(backoff_sleep(client, 1, cancel).error().kind, DownloadError::Kind::Cancelled);
}

TEST(TransferMeterTest, ReportsAtMostEveryTenthOfASecondAndAtTheEnd) {
  using Clock = TransferMeter::Clock;
  auto t = Clock::now();
  TransferMeter m(1000, t);
  Recorder sink;
  record_progress(m, 100, 100, &sink, t);           // the first write reports
  record_progress(m, 100, 200, &sink, t + 50ms);    // too soon
  record_progress(m, 100, 300, &sink, t + 100ms);   // due
  record_progress(m, 700, 1000, &sink, t + 120ms);  // the end always reports
  auto r = sink.reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(std::get<0>(r[0]), 100u);
  EXPECT_EQ(std::get<0>(r[1]), 300u);
  EXPECT_EQ(std::get<2>(r[1]), 0u);  // no rate in the first half second
  EXPECT_EQ(std::get<0>(r[2]), 1000u);

  TransferMeter s(1 << 20, t);
  s.stall_bytes = 1000;
  EXPECT_FALSE(is_below_min_speed(s, 1s, 2000, t + 500ms));  // inside the window
  EXPECT_TRUE(is_below_min_speed(s, 1s, 2000, t + 1s));      // 1000 < 2000 × 1 s
  s.stall_bytes = 3000;
  EXPECT_FALSE(is_below_min_speed(s, 1s, 2000, t + 1s));  // enough: the window restarts
  EXPECT_EQ(s.stall_bytes, 0u);
  EXPECT_EQ(s.stall_window_start, t + 1s);
}

// The reports of a body whose bytes come at the given instants, driven as
// the body does: a report at each write that is due, and while no byte
// comes, one each time the next falls due. The clock is the test's own.
struct Arrival {
  std::chrono::milliseconds at;
  std::uint64_t bytes;
};
struct TimedReport {
  std::chrono::nanoseconds at;
  std::uint64_t done, rate;
};
std::vector<TimedReport> meter_reports(const std::vector<Arrival>& arrivals, std::chrono::milliseconds until) {
  using Clock = TransferMeter::Clock;
  const Clock::time_point t0{};
  std::uint64_t total = 0;
  for (const auto& a : arrivals) total += a.bytes;
  class Timed final : public ProgressSink {
   public:
    void report(std::uint64_t done, std::uint64_t, std::uint64_t rate) override { out.push_back({now, done, rate}); }
    std::chrono::nanoseconds now{};
    std::vector<TimedReport> out;
  } sink;
  TransferMeter m(total, t0);
  std::uint64_t done = 0;
  auto wait_until = [&](Clock::time_point t) {
    while (auto due = next_report_due(m)) {
      if (*due > t || done == total) break;
      sink.now = *due - t0;
      record_progress(m, 0, done, &sink, *due);
    }
  };
  for (const auto& a : arrivals) {
    wait_until(t0 + a.at);
    done += a.bytes;
    sink.now = a.at;
    record_progress(m, a.bytes, done, &sink, t0 + a.at);
  }
  wait_until(t0 + until);
  return sink.out;
}

// What a player should read: the bytes over the second before, or over the
// time since the start while that is shorter.
double true_rate(const std::vector<Arrival>& arrivals, std::chrono::nanoseconds at) {
  const std::chrono::nanoseconds span = std::min<std::chrono::nanoseconds>(at, 1s);
  std::uint64_t bytes = 0;
  for (const auto& a : arrivals)
    if (a.at <= at && a.at > at - span) bytes += a.bytes;
  return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

std::vector<Arrival> steady(std::chrono::milliseconds from, std::chrono::milliseconds to,
                            std::chrono::milliseconds every, std::uint64_t bytes) {
  std::vector<Arrival> out;
  for (auto t = from; t <= to; t += every) out.push_back({t, bytes});
  return out;
}

TEST(TransferMeterTest, TheRateIsTheAverageOfTheLastSecond) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::chrono::milliseconds until;
    std::chrono::milliseconds stall_from, stall_to;  // no byte comes between them
  };
  // Half of 187 KB in two reads within two milliseconds, held for 1.5 s,
  // then the rest: the demo release's hold.
  std::vector<Arrival> burst{{1ms, 65536}, {2ms, 27964}, {1502ms, 65536}, {1503ms, 27964}};
  std::vector<Arrival> slowing = steady(20ms, 1000ms, 20ms, 65536);
  for (const auto& a : steady(1100ms, 3000ms, 100ms, 4096)) slowing.push_back(a);
  const Case cases[] = {
      {"a burst then a stall", burst, 1600ms, 2ms, 1502ms},
      {"a steady flow", steady(50ms, 3000ms, 50ms, 16384), 3000ms, 0ms, 0ms},
      {"a flow that slows down", slowing, 3000ms, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reports = meter_reports(c.arrivals, c.until);
    ASSERT_FALSE(reports.empty());
    std::string seen;
    for (const auto& r : reports)
      seen += fmt::format(" {}@{}ms:{}", r.done, std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count(),
                          r.rate);
    const TimedReport* before = nullptr;
    for (const auto& r : reports) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count();
      if (r.at < 500ms) {
        EXPECT_EQ(r.rate, 0u) << "a rate at " << ms << " ms:" << seen;
      } else {
        const double want = true_rate(c.arrivals, r.at);
        EXPECT_NEAR(static_cast<double>(r.rate), want, want * 0.2) << "at " << ms << " ms:" << seen;
      }
      if (before) {
        EXPECT_LE(r.at - before->at, 1s) << "no report for a second before " << ms << " ms:" << seen;
      }
      const bool stalled = r.at > c.stall_from && r.at < c.stall_to;
      if (stalled && before && before->at >= 500ms) {
        EXPECT_LE(r.rate, before->rate) << "the rate rose in the stall at " << ms << " ms:" << seen;
      }
      before = &r;
    }
    if (c.stall_to > c.stall_from) {
      // Once a second has passed without a byte, nothing is coming.
      const auto last_of_stall =
          std::ranges::find_if(reports, [&](const TimedReport& r) { return r.at >= c.stall_to; });
      ASSERT_NE(last_of_stall, reports.begin());
      EXPECT_EQ(std::prev(last_of_stall)->rate, 0u) << seen;
    }
  }
}

}  // namespace
}  // namespace ov
