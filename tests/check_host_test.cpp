/*
 * Checks how a release host is accepted or refused, against a local HTTPS server with scripted
 * answers. Each test scripts the manifest and its signature first, then passes the server's
 * address either to check_host in this process or to the launcher program through --check-host.
 * Results are compared by exact message text, and in process also by how many requests or
 * connections reached the server, which shows how early a refusal came.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/build_config.h"
#include "fetch/fetch.h"
#include "https_server.h"
#include "install_fixture.h"
#include "launcher_process.h"
#include "release_signing.h"

namespace ov {
namespace {

using test::HttpsServer;
using test::Reply;

// A host pinned the way the build pins its bootstrap host, serving one
// signed manifest.
struct Host {
  // Signs what is served, while config does the checking, so the accepted cases hold only as long
  // as the two agree.
  test::SigningKey key = test::test_signing_key();
  HttpsServer server{test::keys_dir_cert()};
  BuildConfig config = *load_build_config();

  // Returns the signed text so that a case can serve the same manifest again with a different
  // signature. The values set here are the ones the accepted cases expect back.
  test::SignedManifest serve(std::uint64_t sequence = 3) {
    RawManifest m = test::sample_manifest();
    m.sequence = sequence;
    m.build = 17;
    m.display_version = "1.7.0";
    auto s = test::sign_manifest(m, key);
    serve_raw(s.json, s.sig);
    return s;
  }
  // Takes both texts as they are, without parsing or signing, so a case can pair a good manifest
  // with a bad signature.
  void serve_raw(const std::string& json, const std::string& sig) {
    server.script("/manifest.json", {Reply::with_status(200, json)});
    server.script("/manifest.json.sig", {Reply::with_status(200, sig)});
  }
};

TEST(CheckHost, AcceptedReleaseAndEveryRefusal) {
  struct Case {
    const char* name;
    std::function<void(Host&)> arrange;
    std::string address_suffix;  // after the host's base URL
    std::string want;            // "" when accepted
    // Exact count: 1 means the manifest was refused before its signature was asked for.
    std::size_t requests;
  };
  const Case cases[] = {
      {"accepted", [](Host& h) { h.serve(); }, "", "", 2},
      {"a trailing slash asks for the same files", [](Host& h) { h.serve(); }, "//", "", 2},
      {"404 for the manifest", [](Host& h) { h.server.script("/manifest.json", {Reply::with_status(404)}); }, "",
       "the host answered 404 for manifest.json", 1},
      {"a redirect is not followed",
       [](Host& h) {
         Reply r = Reply::with_status(302);
         // Following this would raise the request count to 2 and put a path in the log that the
         // loop below rejects.
         r.headers.emplace_back("Location", "/elsewhere/manifest.json");
         h.server.script("/manifest.json", {r});
       },
       "", "the host answered 302 for manifest.json", 1},
      {"404 for the signature",
       [](Host& h) {
         h.serve();
         // Comes after serve(), whose answer for this path it has to replace.
         h.server.script("/manifest.json.sig", {Reply::with_status(404)});
       },
       "", "the host answered 404 for manifest.json.sig", 2},
      {"a manifest over 4 MiB", [](Host& h) { h.serve_raw(std::string(4194305, ' '), ""); }, "",
       "manifest.json is over its size limit", 1},
      {"a signature over 1024 bytes",
       [](Host& h) {
         auto s = h.serve();
         // One byte over the limit, beside a good manifest, so only the signature's size can be
         // the reason.
         h.serve_raw(s.json, std::string(1025, 's'));
       },
       "", "manifest.json.sig is over its size limit", 2},
      {"a short signature reaches the verification",
       [](Host& h) {
         auto s = h.serve();
         // Ten bytes pass the size limit, so the refusal has to come from the verification itself.
         h.serve_raw(s.json, std::string(10, 's'));
       },
       "", "manifest signature is not valid", 2},
      {"a manifest of exactly 4 MiB is verified",
       [](Host& h) {
         std::string json = write_raw_manifest([] {
           RawManifest m = test::sample_manifest();
           m.sequence = 3;
           m.build = 17;
           m.display_version = "1.7.0";
           return m;
         }());
         // Spaces after the JSON value keep it valid while filling it to 4 * 1024 * 1024 bytes.
         // Signing must follow the padding, as the signature covers these exact bytes.
         json.resize(4194304, ' ');
         h.serve_raw(json, test::sign_text(h.key, json));
       },
       "", "", 2},
      {"a sequence below the build's minimum",
       [](Host& h) {
         // The manifest is properly signed, but its sequence 3 is below 4, so both files are
         // fetched before it is refused.
         h.config.min_sequence = 4;
         h.serve(3);
       },
       "", "manifest is older than the one last accepted", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so scripts, request counts and a changed min_sequence don't carry
    // over.
    Host h;
    c.arrange(h);
    auto got = check_host(h.config, h.server.base_url() + c.address_suffix);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->sequence, 3u);
      EXPECT_EQ(got->build, 17u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(h.server.requests(), c.requests);
    // With the suffix "//", a plain join would ask for "///manifest.json" and fail here.
    for (const auto& r : h.server.request_log()) {
      EXPECT_TRUE(r.target == "/manifest.json" || r.target == "/manifest.json.sig") << r.target;
    }
  }
}

TEST(CheckHost, AddressAndPinRefusals) {
  Host h;
  h.serve();
  const std::string hostport = "127.0.0.1:" + std::to_string(h.server.port());
  EXPECT_EQ(check_host(h.config, "http://" + hostport).error().text(),
            "the host address is not usable: it isn't https");
  EXPECT_EQ(check_host(h.config, "https://" + hostport + "/?x").error().text(),
            "the host address is not usable: it has a query or fragment");
  // Both addresses must be refused from their text alone, before a connection is opened.
  EXPECT_EQ(h.server.connections(), 0u);

  // A host with a perfectly good key that is not the pinned one.
  HttpsServer other;
  other.script("/manifest.json", {Reply::with_status(200, "{}")});
  auto refused = check_host(h.config, other.base_url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FetchError::Kind::CouldNotFetch);
  EXPECT_TRUE(refused.error().text().starts_with("could not fetch manifest.json: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("the host's key doesn't match the pin"), std::string::npos)
      << refused.error().text();
  // The pin has to fail the connection before a request is sent, so the scripted "{}" is never
  // served.
  EXPECT_EQ(other.requests(), 0u);
}

// The program itself: its one output line, its messages and exit statuses.
struct ProgramRun {
  // Stays -1 when the launcher was killed by a signal or ran out of time, so neither passes for
  // exit status 0 or 1.
  int status = -1;
  std::string out, err;
};

ProgramRun run_launcher(const std::string& url) {
  // Holds the captured output files. Declared before the launcher, it outlives it, and wait() has
  // copied the output into strings by then.
  test::TempDir dir;
  test::LauncherProcess launcher(OV_LAUNCHER_PATH, {"--check-host", url}, test::bare_environment(), dir.path(),
                                 "check-host");
  const test::ProgramEnd end = launcher.wait(std::chrono::seconds(60));
  ProgramRun r;
  r.status = end.code.value_or(-1);
  r.out = end.out;
  r.err = end.err;
  return r;
}

TEST(CheckHostProgram, PrintsTheAcceptedReleaseOrTheReason) {
  // The launcher is a separate process that gets only the address, so changes to h.config would
  // not reach it.
  Host h;
  h.serve();
  ProgramRun ok = run_launcher(h.server.base_url() + "/");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "accepted: sequence 3, build 17, version 1.7.0\n");
  EXPECT_EQ(ok.err, "");

  h.server.script("/manifest.json", {Reply::with_status(404)});
  ProgramRun missing = run_launcher(h.server.base_url());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "launcher: the host answered 404 for manifest.json\n");

  ProgramRun plain = run_launcher("http://127.0.0.1:" + std::to_string(h.server.port()));
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "launcher: the host address is not usable: it isn't https\n");
}

}  // namespace
}  // namespace ov
