/*
 * Runs the art download in the test's own thread against a test HTTPS server and checks how it can
 * end: shown, refused by the decoder, refused for its listed size, failed or stopped. A test
 * scripts the server's replies, calls the helper below, and then reads the outcome from the posted
 * events, the commands sent to the engine, the captured log and the destination file.
 */
#include "engine/art_download.h"

#include <gtest/gtest.h>

#include "art/decode.h"
#include "fake_event_sink.h"
#include "net_fixture.h"
#include "test_images.h"

namespace ov {
namespace {

using nettest::client_for;
using nettest::ref_for;

struct ArtRun {
  std::vector<UiEvent> events;
  std::vector<EngineCommand> commands;
  std::string log;
};

// The job runs to its end inside this call, so nothing has to be waited for before the results are
// read. Unless a test passes its own stop flag, a fresh one is used that nobody raises.
ArtRun run(test::HttpsServer& server, const FileRef& art, const Path& destination, SharedFlag stop = make_flag()) {
  auto sink = std::make_shared<test::FakeEventSink>();
  auto [engine, engine_rx] = EngineChannel::make();
  DownloadClient client = client_for({&server});
  client.cancel = std::move(stop);
  testing::internal::CaptureStderr();
  run_art_download(ArtJob{engine, std::move(client), art, destination, sink});
  ArtRun out;
  out.log = testing::internal::GetCapturedStderr();
  // The job's copy of the sender went with the call, so dropping this one leaves no sender by the
  // time the queue is drained.
  engine.reset();
  out.events = sink->events();
  out.commands = engine_rx.drain();
  return out;
}

std::string text_of(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ArtDownload, ShowsTheArtAndThenTellsTheEngine) {
  nettest::TempDir dir;
  test::HttpsServer server;
  test::PngPicture desc;
  desc.width = 2;
  desc.samples = {1, 2, 3, 4, 5, 6};
  const std::string png = text_of(test::encode_png(desc));
  server.script("/art.png", {test::Reply::with_status(200, png)});
  const FileRef art = ref_for("art.png", png);
  const Path destination = dir / ("art-" + art.sha256);

  ArtRun r = run(server, art, destination);
  ASSERT_EQ(r.events.size(), 1u) << r.log;
  EXPECT_EQ(r.events[0].kind, UiEvent::Kind::Art);
  EXPECT_EQ(r.events[0].art.width, 2u);
  // The six samples are two RGB pixels; decoding adds a fourth byte of 255 to each, so 6 bytes
  // become 8.
  EXPECT_EQ(r.events[0].art.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0], EngineCommand::art_ready(art.sha256));
  EXPECT_EQ(nettest::slurp(destination), png);
  EXPECT_NE(r.log.find("info art " + art.sha256), std::string::npos) << r.log;
}

TEST(ArtDownload, RemovesArtThatDoesNotDecodeAndSendsNothing) {
  nettest::TempDir dir;
  test::HttpsServer server;
  // The reference is made from the same bytes the server sends, so the download succeeds and it is
  // the decoding that refuses them.
  const std::string not_art = "GIF89a not what the launcher shows";
  server.script("/art.gif", {test::Reply::with_status(200, not_art)});
  const FileRef art = ref_for("art.gif", not_art);
  const Path destination = dir / ("art-" + art.sha256);

  ArtRun r = run(server, art, destination);
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.commands.empty());
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_NE(r.log.find("warn art " + art.sha256 + " can't be shown: the image is neither PNG nor JPEG"),
            std::string::npos)
      << r.log;
}

TEST(ArtDownload, ArtListedOverTheFileLimitIsNotDownloaded) {
  nettest::TempDir dir;
  test::HttpsServer server;
  const std::string png = text_of(test::encode_png(test::PngPicture{}));
  server.script("/huge.png", {test::Reply::with_status(200, png)});
  FileRef art = ref_for("huge.png", png);
  // The limit itself is still allowed, so one byte more is the smallest size refused. The server
  // would answer for this file, which makes the count of 0 requests below show that the refusal
  // comes before the network.
  art.size = kArtMaxFileBytes + 1;
  const Path destination = dir / ("art-" + art.sha256);

  ArtRun r = run(server, art, destination);
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.commands.empty());
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_NE(r.log.find("warn art " + art.sha256 + " can't be shown: the image is over the size limit"),
            std::string::npos)
      << r.log;
}

TEST(ArtDownload, AFailedOrStoppedDownloadOnlyWarns) {
  nettest::TempDir dir;
  test::HttpsServer server;
  const std::string png = text_of(test::encode_png(test::PngPicture{}));
  server.script("/gone.png", {test::Reply::with_status(404)});
  server.script("/art.png", {test::Reply::with_status(200, png)});

  ArtRun missing = run(server, ref_for("gone.png", png), dir / "art-gone");
  EXPECT_TRUE(missing.events.empty());
  EXPECT_TRUE(missing.commands.empty());
  EXPECT_NE(missing.log.find("warn no art: "), std::string::npos) << missing.log;

  SharedFlag stop = make_flag();
  // Raised before the run, so the download ends with an error and takes the same warning path as
  // the 404 above.
  stop->store(true);
  ArtRun stopped = run(server, ref_for("art.png", png), dir / "art-stopped", stop);
  EXPECT_TRUE(stopped.events.empty());
  EXPECT_TRUE(stopped.commands.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "art-stopped"));
  EXPECT_NE(stopped.log.find("warn no art: "), std::string::npos) << stopped.log;
}

}  // namespace
}  // namespace ov
