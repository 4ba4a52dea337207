/*
 * Runs the manifest fetch against loopback HTTPS servers and a real install store, then compares
 * the result, the log lines, the reported failures and the stored state with what each scenario
 * expects. A scenario first scripts the servers and commits any earlier state into its own World;
 * the loop then builds a context from that World, sets the timing, calls the fetch and checks the
 * outcome. Server ports and pins exist only once a World does, so expected hosts and records are
 * computed by functions rather than written as constants. The later tests call the recorded-move
 * reader, the in-memory fetch and the watcher directly, without a World.
 */
#include "fetch/fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "fault_hook.h"
#include "https_server.h"
#include "install_fixture.h"
#include "release_signing.h"
#include "store/commit.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpsServer;
using test::Reply;

// Stored and expected move records both go through this one writer, so they can be compared as
// plain strings.
std::string json_text(const json::Value& v) {
  json::Writer w(false);
  w.value(v);
  return w.take();
}

// Short versions of the engine's fetch values, for the scenarios that wait
// for a deadline, a time-out or a cancel: a deadline is 3 s (1.5 s for each
// of two hosts) and a retry waits 0.6 s, so waiting them out is quick. The
// host that answers after a timed-out one has its own 1.5 s, several times
// what one host's fetch takes under sanitizers on a busy machine.
ManifestFetchTiming quick_timing() {
  // Starts from the engine's own values, so anything not set below, such as the policy's number of
  // tries, stays as the engine has it.
  ManifestFetchTiming t;
  t.policy.backoff_base = 20ms;
  t.policy.backoff_max = 50ms;
  t.policy.connect_timeout = 3s;
  // 2.4 s lies between one host's 1.5 s share and the whole 3 s. After this time-out a host
  // measured against the whole deadline would still have room for another request, while one
  // measured against its share has none, so the request count tells the two apart.
  t.policy.io_timeout = 2400ms;
  t.policy.response_timeout = 2400ms;
  t.pause = 600ms;
  t.deadline = 3s;
  return t;
}

// For the scenarios that wait for none of those: the same pause and back-off,
// with a deadline and time-outs no answering host comes near. The process's
// first fetch also sets up TLS and the built-in roots; with two hosts under
// sanitizers on a loaded two-core machine it has taken more than 3 s.
ManifestFetchTiming roomy_timing() {
  ManifestFetchTiming t = quick_timing();
  t.policy.connect_timeout = 60s;
  t.policy.io_timeout = 60s;
  t.policy.response_timeout = 60s;
  // Split between two hosts this still leaves 60 s each, as long as a single time-out above.
  t.deadline = 120s;
  return t;
}

// Three loopback hosts, a real install store and the engine's side of the fetch.
struct World {
  test::SigningKey key = test::test_signing_key();
  HttpsServer a;  // the bootstrap host
  HttpsServer b;
  HttpsServer c;
  test::TempDir dir;
  // Declared after dir and so destroyed before it: the store is gone by the time its directory's
  // owner is.
  std::optional<InstallStore> store;
  BuildConfig config;
  SharedFlag closing = make_flag();
  std::vector<std::string> log;
  std::vector<std::string> failures;

  // Set-up failures throw because a fatal gtest assertion returns from its function and can't be
  // used in a constructor. The minimum sequence starts at 0, so the floor refuses nothing until a
  // scenario raises it or the stored one.
  World() {
    auto opened = open_install(dir.path() / "data");
    if (!opened) throw std::runtime_error(opened.error().text());
    store.emplace(std::move(*opened));
    config.bootstrap_url = a.base_url();
    config.trust = HostTrust::pinned(a.cert().pin);
    config.signing_keys = {key.public_key};
    config.min_sequence = 0;
  }

  // Moves are announced and recorded with a trailing slash, while the bootstrap URL is configured
  // without one. The fetch is expected to report each base as it was given, so scenarios expect
  // slash(b) for a moved host and a.base_url() for the bootstrap host.
  std::string slash(HttpsServer& s) { return s.base_url() + "/"; }
  std::string pin(HttpsServer& s) { return base64_encode(s.cert().pin); }

  // The build number is derived from the sequence, 5 giving build 105, and the loop's check of the
  // final log line repeats that sum. Change both together.
  RawManifest manifest(std::uint64_t sequence, HttpsServer* moved_to = nullptr, bool with_pin = true) {
    RawManifest m = test::sample_manifest();
    m.sequence = sequence;
    m.build = static_cast<std::uint32_t>(100 + sequence);
    if (moved_to) {
      m.moved_to = slash(*moved_to);
      if (with_pin) m.host_pin = pin(*moved_to);
    }
    return m;
  }

  // Signs exactly the JSON text that is served, so the pair verifies against the key in config.
  // Calling it again for the same server scripts the same two paths.
  void serve(HttpsServer& s, const RawManifest& m) {
    auto signed_m = test::sign_manifest(m, key);
    s.script("/manifest.json", {Reply::with_status(200, signed_m.json)});
    s.script("/manifest.json.sig", {Reply::with_status(200, signed_m.sig)});
  }

  // A missing pin is written as an explicit null. Scenarios that expect a record compare the
  // stored text with this one, so it must keep the form the fetch itself stores.
  json::Value move_record(std::string base, std::optional<std::string> pin_text) {
    json::Object o;
    o.emplace_back("base", json::Value{std::move(base)});
    o.emplace_back("pin", pin_text ? json::Value{*pin_text} : json::Value{nullptr});
    return json::Value{std::move(o)};
  }

  // The state before the fetch: a stored floor and an optional recorded move.
  void state(std::uint64_t last_sequence, std::optional<json::Value> moved = std::nullopt) {
    // Uses the store's real commit, so the fetch meets this state as it would one left by an
    // earlier run. Without a move the launcher settings aren't touched. A failure throws, since a
    // fatal assertion would return from this helper alone and let the scenario go on with the
    // wrong state.
    auto done = commit(*store, std::nullopt, std::nullopt, [&](StateFields& f) {
      f.last_sequence = last_sequence;
      if (moved) set_setting(f.launcher_settings, "moved_host", *moved);
    });
    if (!done) throw std::runtime_error(done.error().text());
  }

  // Gives "" when there is no record, which is also what none() returns, so one comparison covers
  // both cases.
  std::string stored_move() const {
    const json::Value* v = setting(store->state().launcher_settings, "moved_host");
    return v ? json_text(*v) : "";
  }

  // The context points at this World's store and config, and its callbacks capture this, so the
  // World must stay in place and outlive the context.
  ManifestFetchContext context() {
    ManifestFetchContext ctx;
    ctx.store = store ? &*store : nullptr;
    ctx.config = &config;
    ctx.closing = closing;
    ctx.timing = roomy_timing();
    ctx.log = [this](LogLevel level, const std::string& line) {
      // Any level other than Info gets the "warn " prefix.
      log.push_back(std::string(level == LogLevel::Info ? "info " : "warn ") + line);
    };
    ctx.on_failed = [this](const UpdateError& e) { failures.push_back(e.text()); };
    return ctx;
  }
};

// The table fills these fields by position, so a new field belongs at the end with a default, or
// every row shifts.
struct Scenario {
  const char* name;
  std::function<void(World&)> arrange;
  // Expected outcome; host empty means no manifest.
  std::function<std::string(World&)> host;
  // Compared only when a manifest is expected; rows without one put 0 here.
  std::uint64_t sequence = 0;
  std::function<std::string(World&)> moved_host;  // "" when none is stored
  // The stored floor after the fetch, checked whether or not a manifest came back.
  std::uint64_t last_sequence = 0;
  std::string failure;  // the warning line's text after "no manifest: " (prefix)
  bool failure_reported = false;
  // Extra checks, run after the common ones for both outcomes; may be null. The manifest argument
  // is empty in scenarios that expect none, so only the others may dereference it.
  std::function<void(World&, const std::optional<FetchedManifest>&, Clock::duration)> more;
  ManifestFetchTiming timing = roomy_timing();
};

// Serves two columns: as host it means that no manifest is expected, as moved_host that no record
// is left in the store.
std::string none(World&) { return ""; }

TEST(ManifestFetch, Scenarios) {
  const Scenario scenarios[] = {
      {"a move is followed and recorded",
       [](World& w) {
         w.serve(w.a, w.manifest(5, &w.b));
         // b names itself as the target, and that is what gets the move recorded: in the next
         // scenario b is followed just the same, but its manifest names no move and nothing is
         // stored.
         w.serve(w.b, w.manifest(5, &w.b));
       },
       [](World& w) { return w.slash(w.b); }, 5,
       [](World& w) { return json_text(w.move_record(w.slash(w.b), w.pin(w.b))); }, 5, "", false,
       [](World& w, const std::optional<FetchedManifest>& got, Clock::duration) {
         EXPECT_EQ(got->host.trust, HostTrust::pinned(w.b.cert().pin));
         EXPECT_FALSE(got->move_error);
       }},
      {"a followed host that names no move is used and nothing is recorded",
       [](World& w) {
         w.serve(w.a, w.manifest(5, &w.b));
         w.serve(w.b, w.manifest(6));
       },
       [](World& w) { return w.slash(w.b); }, 6, none, 6, "", false, nullptr},
      {"a followed host that fails leaves the announcing manifest with the error",
       [](World& w) {
         // a's manifest, sequence 5, has already been accepted when c answers 404. The fetch
         // therefore still succeeds with a's manifest, and the failure to follow shows only in
         // move_error.
         w.serve(w.a, w.manifest(5, &w.c));
         w.c.script("/manifest.json", {Reply::with_status(404)});
       },
       [](World& w) { return w.a.base_url(); }, 5, none, 5, "", false,
       [](World&, const std::optional<FetchedManifest>& got, Clock::duration) {
         EXPECT_EQ(got->move_error, "Download failed: the host answered with status 404.");
       }},
      {"a recorded move is removed when the manifest that stands names none",
       [](World& w) {
         // The floor is 1 and b serves 3. A sequence above the floor from the recorded host
         // settles the fetch, so the bootstrap host gets no request; compare the equal-sequence
         // scenarios below, where it is asked.
         w.state(1, w.move_record(w.slash(w.b), w.pin(w.b)));
         w.serve(w.b, w.manifest(3));
       },
       [](World& w) { return w.slash(w.b); }, 3, none, 3, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) { EXPECT_EQ(w.a.requests(), 0u); }},
      {"a recorded move with an unusable pin is ignored",
       [](World& w) {
         w.state(1, w.move_record(w.slash(w.b), "not a pin"));
         // b offers the higher sequence, 9 against 2, so using b by mistake would show in the
         // result and in the stored floor.
         w.serve(w.b, w.manifest(9));
         w.serve(w.a, w.manifest(2));
       },
       [](World& w) { return w.a.base_url(); }, 2, none, 2, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) { EXPECT_EQ(w.b.connections(), 0u); }},
      {"a recorded move without a pin is trusted through the built-in roots",
       [](World& w) {
         w.state(1, w.move_record(w.slash(w.b), std::nullopt));
         w.serve(w.b, w.manifest(9));
         w.serve(w.a, w.manifest(2));
       },
       [](World& w) { return w.a.base_url(); }, 2, none, 2, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) {
         // b's self-signed certificate is refused before any request.
         EXPECT_GE(w.b.connections(), 1u);
         EXPECT_EQ(w.b.requests(), 0u);
       }},
      {"a recorded host that times out, then the bootstrap host",
       [](World& w) {
         w.state(1, w.move_record(w.slash(w.b), w.pin(w.b)));
         Reply slow = Reply::with_status(200, "{}");
         // Longer than the whole 3 s deadline, so b can't answer in time under any split of it.
         slow.pause_before_head = 4500ms;
         w.b.script("/manifest.json", {slow});
         w.serve(w.a, w.manifest(2));
       },
       [](World& w) { return w.a.base_url(); }, 2, none, 2, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration took) {
         // Given up once its half of the deadline had passed: not tried again
         // after its first answer timed out at 2.4 s, as it would be under the
         // whole 3 s or under none.
         EXPECT_EQ(w.b.requests("/manifest.json"), 1u);
         EXPECT_GE(took, 1500ms);
         EXPECT_LT(took, 9s);
       },
       quick_timing()},
      {"an equal sequence at the recorded host, then a higher one at the bootstrap host",
       [](World& w) {
         // Floor 4 and b serving 4: not older, so acceptable, but not news either, so the
         // bootstrap host is asked too. Its 6 is higher and wins, and as that manifest names no
         // move, the record goes.
         w.state(4, w.move_record(w.slash(w.b), w.pin(w.b)));
         w.serve(w.b, w.manifest(4, &w.b));
         w.serve(w.a, w.manifest(6));
       },
       [](World& w) { return w.a.base_url(); }, 6, none, 6, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) {
         EXPECT_EQ(w.a.requests("/manifest.json"), 1u);
       }},
      {"an equal sequence at both hosts keeps the recorded host and its record",
       [](World& w) {
         w.state(4, w.move_record(w.slash(w.b), w.pin(w.b)));
         w.serve(w.b, w.manifest(4, &w.b));
         // A tie: a's 4 doesn't beat b's 4, so the recorded host stands, and its record stays
         // because b's manifest still names b.
         w.serve(w.a, w.manifest(4));
       },
       [](World& w) { return w.slash(w.b); }, 4,
       [](World& w) { return json_text(w.move_record(w.slash(w.b), w.pin(w.b))); }, 4, "", false, nullptr},
      {"a bad signature is fetched again after the pause",
       [](World& w) {
         auto good = test::sign_manifest(w.manifest(2), w.key);
         w.a.script("/manifest.json", {Reply::with_status(200, good.json)});
         // The first signature is made with the right key over other text, so it fails to verify;
         // the second matches. The manifest's one scripted reply has to serve both tries, because
         // a retry fetches the two files again as a pair.
         w.a.script("/manifest.json.sig", {Reply::with_status(200, test::sign_text(w.key, "something else")),
                                           Reply::with_status(200, good.sig)});
       },
       [](World& w) { return w.a.base_url(); }, 2, none, 2, "", false,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration took) {
         EXPECT_EQ(w.a.requests("/manifest.json"), 2u);
         EXPECT_GE(took, 600ms);
       }},
      {"a signature that never verifies is tried three times",
       [](World& w) {
         auto good = test::sign_manifest(w.manifest(2), w.key);
         w.a.script("/manifest.json", {Reply::with_status(200, good.json)});
         // At 64 bytes this is far below the 1024-byte limit, so the refusal comes from the
         // signature check and not from the size.
         w.a.script("/manifest.json.sig", {Reply::with_status(200, std::string(64, 'x'))});
       },
       none, 0, none, 0, "The release can't be trusted: manifest signature is not valid.", true,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) {
         EXPECT_EQ(w.a.requests("/manifest.json"), 3u);
       }},
      {"a signature file over 1024 bytes is too much",
       [](World& w) {
         auto good = test::sign_manifest(w.manifest(2), w.key);
         w.a.script("/manifest.json", {Reply::with_status(200, good.json)});
         // One byte over the limit. An oversized document is retried like a bad signature, hence
         // three requests.
         w.a.script("/manifest.json.sig", {Reply::with_status(200, std::string(1025, 's'))});
       },
       none, 0, none, 0, "Download failed: the host sent more than expected.", true,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) {
         EXPECT_EQ(w.a.requests("/manifest.json.sig"), 3u);
       }},
      {"a deadline that passes while a body is read is a stall",
       [](World& w) {
         Reply slow = Reply::with_status(200, std::string(3000, ' ') + "{}");
         slow.pause_at = 100;
         // The body stops partway for longer than the 3 s deadline. No move is recorded, so a is
         // the sole host and has the full 3 s instead of a 1.5 s half, which the lower bound on
         // the time checks.
         slow.pause_for = 4500ms;
         w.a.script("/manifest.json", {slow});
       },
       none, 0, none, 0, "Download failed: download stalled.", true,
       [](World&, const std::optional<FetchedManifest>&, Clock::duration took) {
         EXPECT_GE(took, 3s);
         EXPECT_LT(took, 9s);
       },
       quick_timing()},
      {"closing during a fetch cancels it without status or news",
       [](World& w) {
         Reply slow = Reply::with_status(200, std::string(3000, ' ') + "{}");
         slow.pause_at = 100;
         slow.pause_for = 4500ms;
         w.a.script("/manifest.json", {slow});
         // The thread holds its own reference to the flag, so it may outlive the World. Its 100 ms
         // start to run before the fetch does and end well within the 4.5 s pause, so the flag
         // goes up while the body is awaited. The cancelled fetch still logs its error but doesn't
         // call on_failed.
         std::thread([flag = w.closing] {
           std::this_thread::sleep_for(100ms);
           flag->store(true);
         }).detach();
       },
       none, 0, none, 0, "Download failed: download cancelled.", false, nullptr, quick_timing()},
      {"the floor is raised to the build's minimum before any request",
       [](World& w) {
         // The store holds 0 and the build demands 5, so 3 is refused. The stored floor ends at 5
         // although no manifest was accepted, which shows that the raise is saved on its own.
         w.config.min_sequence = 5;
         w.serve(w.a, w.manifest(3));
       },
       none, 0, none, 5, "The release can't be trusted: manifest is older than the one last accepted.", true, nullptr},
      {"a floor raise that can't be saved still refuses a rolled-back manifest",
       [](World& w) {
         w.config.min_sequence = 5;
         // Only the first hooked step fails, which hits the commit of the floor. The fetch goes on
         // with 5 as its floor in memory and refuses 3, while the stored value stays 0. The hook
         // is set after the World has opened the store, so opening isn't affected.
         w.store->set_hook(test::FaultHook::fail_once(0, EIO));
         w.serve(w.a, w.manifest(3));
       },
       none, 0, none, 0, "The release can't be trusted: manifest is older than the one last accepted.", true,
       [](World& w, const std::optional<FetchedManifest>&, Clock::duration) {
         ASSERT_FALSE(w.log.empty());
         EXPECT_TRUE(w.log.front().starts_with("warn the sequence floor wasn't saved: Could not commit.staged_synced"))
             << w.log.front();
       }},
      {"an accepted manifest that can't be committed fails the fetch",
       [](World& w) {
         // Every hooked step fails from the first on, so the commit can't succeed. The manifest
         // verifies, but one whose sequence can't be stored isn't handed out: the result is empty,
         // the floor stays 0 and the failure is reported.
         w.store->set_hook(test::FaultHook::fail_from(0, ENOSPC));
         w.serve(w.a, w.manifest(2));
       },
       none, 0, none, 0, "There is not enough disk space for ", true, nullptr},
  };

  // Each scenario gets a new World, so servers, store and logs start empty. A failed ASSERT in
  // this loop ends the whole test, and the scenarios after it don't run.
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    World w;
    s.arrange(w);
    ManifestFetchContext ctx = w.context();
    ctx.timing = s.timing;
    // Taken after arrange, so the set-up commits don't count towards the time bounds.
    auto start = Clock::now();
    auto got = fetch_manifest(ctx);
    auto took = Clock::now() - start;

    std::string host = s.host(w);
    if (host.empty()) {
      EXPECT_FALSE(got.has_value());
      ASSERT_FALSE(w.log.empty());
      // A prefix match, so a row may leave out the end of a message. The last line is the one
      // compared because a warning about the floor can come before it.
      EXPECT_TRUE(w.log.back().starts_with("warn no manifest: " + s.failure)) << w.log.back();
    } else {
      // Must stay fatal: the lines below and several of the extra checks dereference the result.
      ASSERT_TRUE(got.has_value()) << (w.log.empty() ? "" : w.log.back());
      EXPECT_EQ(got->host.base, host);
      EXPECT_EQ(got->manifest.sequence, s.sequence);
      EXPECT_EQ(w.log.back(), fmt::format("info manifest {} from {}: build {}", s.sequence, host, 100 + s.sequence));
    }
    EXPECT_EQ(w.failures.size(), s.failure_reported ? 1u : 0u);
    // Checked for failed fetches too, to show that they leave no record behind and move the floor
    // no further than the build's minimum.
    EXPECT_EQ(w.stored_move(), s.moved_host(w));
    EXPECT_EQ(w.store->state().last_sequence, s.last_sequence);
    if (s.more) s.more(w, got, took);
  }
}

TEST(ManifestFetch, WithoutAnInstallNothingIsFetched) {
  World w;
  w.serve(w.a, w.manifest(2));
  ManifestFetchContext ctx = w.context();
  // The host has a valid manifest ready, so the null store is the one reason for the empty result.
  // Neither a log line nor a failure report is expected.
  ctx.store = nullptr;
  EXPECT_FALSE(fetch_manifest(ctx).has_value());
  EXPECT_EQ(w.a.connections(), 0u);
  EXPECT_TRUE(w.log.empty());
  EXPECT_TRUE(w.failures.empty());
}

TEST(RecordedHostMove, WhatCountsAsARecord) {
  const std::string boot = "https://127.0.0.1:1";
  // 32 bytes of 7, the same value as sevens below, so a decoded pin can be compared with the
  // expected trust.
  const std::string pin = base64_encode(std::vector<std::uint8_t>(32, 7));
  auto settings = [](std::string moved_json) {
    auto v = json::parse("{\"moved_host\":" + moved_json + "}");
    return v ? *v : json::Value{};
  };
  struct Case {
    std::string moved;
    std::optional<HostTrust> trust;  // none: no record
  };
  Bytes32 sevens;
  sevens.fill(7);
  // A pin that is null, absent or not a string counts as no pin and gives the built-in roots. A
  // string that isn't a usable pin voids the record instead: "AAAA" is valid base64 but decodes to
  // 3 bytes, not 32. The last row adds two slashes to the bootstrap base and must still be
  // recognised as that host.
  const Case cases[] = {
      {R"({"base":"https://h/","pin":")" + pin + "\"}", HostTrust::pinned(sevens)},
      {R"({"base":"https://h/","pin":null})", HostTrust::built_in_roots()},
      {R"({"base":"https://h/"})", HostTrust::built_in_roots()},
      {R"({"base":"https://h/","pin":5})", HostTrust::built_in_roots()},
      {R"({"base":"https://h/","pin":"AAAA"})", std::nullopt},
      {R"({"base":5})", std::nullopt},
      {R"({"pin":null})", std::nullopt},
      {R"("https://h/")", std::nullopt},
      {R"({"base":")" + boot + "//\"}", std::nullopt},  // the bootstrap host itself
  };
  for (const auto& c : cases) {
    auto got = recorded_host_move(settings(c.moved), boot);
    ASSERT_EQ(got.has_value(), c.trust.has_value()) << c.moved;
    if (got) {
      EXPECT_EQ(got->trust, *c.trust) << c.moved;
    }
  }
  // Settings that aren't an object give no record rather than an error.
  EXPECT_FALSE(recorded_host_move(json::Value{json::Array{}}, boot));
}

// ---- the in-memory fetch --------------------------------------------------------

TEST(FetchToMemory, LimitsStatusesAndHosts) {
  HttpsServer s;
  s.script("/exact", {Reply::with_status(200, std::string(1024, 'e'))});
  s.script("/over", {Reply::with_status(200, std::string(1025, 'o'))});
  s.script("/moved", {Reply::with_status(302)});
  s.script("/busy", {Reply::with_status(503), Reply::with_status(200, "late")});
  // The quick policy keeps the back-off after the 503 at 50 ms or less.
  DownloadPolicy policy = quick_timing().policy;
  auto client = client_from_hosts({HostEntry{s.base_url() + "/", HostTrust::pinned(s.cert().pin)}}, policy);
  ASSERT_TRUE(client.has_value()) << client.error().text();

  auto exact = fetch_to_memory(*client, "exact", 1024);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->size(), 1024u);
  // The whole document is asked for, with no range, and unencoded, so the limit counts the
  // document's own bytes.
  EXPECT_EQ(s.request_log().back().header("Range"), std::nullopt);
  EXPECT_EQ(s.request_log().back().header("Accept-Encoding"), "identity");

  auto over = fetch_to_memory(*client, "over", 1024);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DownloadError::Kind::TooMuch);
  // An oversized body isn't retried at this level. The three tries seen in the scenarios come from
  // the one-host manifest fetch above it.
  EXPECT_EQ(s.requests("/over"), 1u);  // the next source, of which there is none

  auto moved = fetch_to_memory(*client, "moved", 1024);
  ASSERT_FALSE(moved.has_value());
  // The redirect is reported as an error with its status and isn't followed.
  EXPECT_EQ(moved.error(), DownloadError::redirect(302));

  auto busy = fetch_to_memory(*client, "busy", 1024);
  // The 503 is retried inside the fetch, so the caller sees just the second answer.
  ASSERT_TRUE(busy.has_value()) << busy.error().text();
  EXPECT_EQ(std::string(busy->begin(), busy->end()), "late");

  // A client without hosts can be built; the error comes with the first fetch.
  auto no_hosts = client_from_hosts({}, policy);
  ASSERT_TRUE(no_hosts.has_value());
  auto empty = fetch_to_memory(*no_hosts, "exact", 10);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "bad download address: there is no host to download from");
}

// Calls the watcher on the test's own thread, so each call has to return by itself: through
// cancel, a passed deadline or done. A raised flag stays raised, so each call gets a new abort
// flag.
TEST(WatchFetch, CancelWinsOverAPassedDeadline) {
  auto cancel = make_flag(), done = make_flag(), timed_out = make_flag(), abort = make_flag();
  cancel->store(true);
  watch_fetch(cancel, done, timed_out, abort, Clock::now() - 1s);
  EXPECT_TRUE(abort->load());
  EXPECT_FALSE(timed_out->load());

  auto abort2 = make_flag();
  // A null cancel flag is allowed. With polls every 50 ms the first ones come before the 60 ms
  // deadline, so this call returns at about 100 ms.
  watch_fetch(nullptr, done, timed_out, abort2, Clock::now() + 60ms);
  EXPECT_TRUE(abort2->load());
  EXPECT_TRUE(timed_out->load());

  auto abort3 = make_flag(), timed_out3 = make_flag();
  // Done is looked at before the deadline: a fetch that has finished isn't aborted even though its
  // deadline passed a second ago.
  done->store(true);
  watch_fetch(nullptr, done, timed_out3, abort3, Clock::now() - 1s);
  EXPECT_FALSE(abort3->load());
}

}  // namespace
}  // namespace ov
