// The install store: state file form and reading, atomic writes and their
// steps, the commit protocol, opening and repairing an install, and the
// staged single files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "crash_sweep.h"
#include "fault_hook.h"
#include "file_size_limit.h"
#include "fuse_disk.h"
#include "install_fixture.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/staging.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::FaultHook;
using test::FileSizeLimit;
using test::game_files;
using test::make_build;
using test::read_file;
using test::TempDir;
using test::tree;
using test::write_file;

// A parse failure records a non-fatal test failure that shows the text and hands back a default
// value, so the calling test runs on and its later comparisons may fail too.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// Returns the store by value, which rules out the ASSERT macros (they need a void function). A
// failed opening therefore throws with the error text, and the test framework reports the
// exception as a failure of the running test.
InstallStore open_ok(const Path& root, std::shared_ptr<StepHook> hook = nullptr) {
  auto s = open_install(root, std::move(hook));
  // Without this check the dereference below would read a value that is not there.
  if (!s) throw std::runtime_error("open_install failed: " + s.error().text());
  return std::move(*s);
}

// What reading the state file back gives.
StateFile on_disk(const Path& root) {
  // Reads the file again instead of asking a store, so comparing the result with store.state()
  // shows whether memory and disk have drifted apart.
  auto l = load_state(state_path(root));
  EXPECT_TRUE(l && l->kind == StateLoad::Kind::Loaded);
  // A missing or unusable file has already failed the expectation above; the default state
  // returned here merely lets the test go on.
  return l && l->kind == StateLoad::Kind::Loaded ? l->state : StateFile{};
}

// A store whose recorder sees every later step.
struct Recorded {
  // Declared before the hook, so the install is opened first and without the recorder. The steps
  // of the opening are therefore absent from the trace, and index 0 of a trace is the first step
  // the test itself causes.
  InstallStore store;
  std::shared_ptr<FaultHook> hook;
  explicit Recorded(const Path& root) : store(open_ok(root)), hook(FaultHook::recorder()) { store.set_hook(hook); }
};

// ---------------------------------------------------------------------------
// State file

TEST(StateFileForm, WritesTheExactPrettyForm) {
  // The inputs are deliberately out of order. Object keys come out sorted at each depth (z,
  // language, a, q becomes a, language, q, z), and the extra keys follow the known ones, sorted as
  // well. The pending files keep the order they were given, because that is a list and not a set
  // of keys. Empty containers stay on one line, and the text has no newline at its end.
  StateFile s;
  s.schema = 7;
  s.current_build = 12;
  s.asset_version = 3;
  s.last_sequence = 42;
  s.launcher_settings = parse_json(R"({"z":1,"language":"pt-BR","a":{"y":[1,{}],"b":[]},"q":"tab\t\"é"})");
  s.pending_files = {"packs/a.pack", "client/12/bin/game"};
  s.extra["zeta"] = parse_json(R"({"k2":null,"k1":true})");
  s.extra["alpha"] = parse_json("-5");
  auto text = serialize_state(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "schema": 7,
  "current_build": 12,
  "previous_build": null,
  "asset_version": 3,
  "last_sequence": 42,
  "launcher_settings": {
    "a": {
      "b": [],
      "y": [
        1,
        {}
      ]
    },
    "language": "pt-BR",
    "q": "tab\t\"é",
    "z": 1
  },
  "pending_files": [
    "packs/a.pack",
    "client/12/bin/game"
  ],
  "alpha": -5,
  "zeta": {
    "k1": true,
    "k2": null
  }
})");
}

// An empty pending list is left out entirely, whereas an unset build or asset version is written
// as null and empty settings as {}. A reader must therefore take an absent list as an empty one.
TEST(StateFileForm, PendingListsAppearOnlyWhenNotEmpty) {
  StateFile s;
  auto none = serialize_state(s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none,
            "{\n  \"schema\": 1,\n  \"current_build\": null,\n  \"previous_build\": null,\n"
            "  \"asset_version\": null,\n  \"last_sequence\": 0,\n  \"launcher_settings\": {}\n}");
  // Each list is decided separately: with a removal and no file pending, one key appears and the
  // other stays away.
  s.pending_removals = {"music/a.ogg"};
  auto one = serialize_state(s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->find("pending_files"), std::string::npos);
  EXPECT_NE(one->find("\"pending_removals\": [\n    \"music/a.ogg\"\n  ]"), std::string::npos);
}

// Uses the ends of the number ranges: build 0 must stay distinct from no build, 4294967295 is the
// largest 32-bit build number, and the asset version and sequence hold the largest 64-bit value. A
// reader that went through a signed or floating type would lose some of them.
TEST(StateFileForm, ReadsBackWhatItWrites) {
  StateFile s;
  s.schema = 3;
  s.current_build = 0;
  s.previous_build = 4294967295u;
  s.asset_version = UINT64_MAX;
  s.last_sequence = 18446744073709551615ull;
  // The numbers include a negative zero, an exponent and one with 30 digits that fits no 64-bit
  // integer, so the round trip also covers numbers that a plain integer conversion could not
  // carry.
  s.launcher_settings = parse_json(R"({"b":1.5e3,"a":[true,false,null,"x",-0,123456789012345678901234567890]})");
  s.pending_files = {"config/endpoints.conf"};
  s.pending_removals = {"client/0/x", "music/a/b.ogg"};
  s.extra["x"] = parse_json(R"([{"d":2,"c":1}])");
  auto text = serialize_state(s);
  ASSERT_TRUE(text);
  // serialize_state ends without a newline while the file on disk has one, so the newline is added
  // here to read the form a save leaves behind.
  auto back = parse_state(*text + "\n");
  ASSERT_TRUE(back);
  StateFile expected = s;
  // The reader hands JSON values back in normalized form, so the expected values are normalized
  // before the comparison. The input above has its keys as b, a, and the comparison would
  // otherwise depend on that order.
  expected.launcher_settings = normalized_json(s.launcher_settings);
  expected.extra["x"] = normalized_json(s.extra["x"]);
  EXPECT_EQ(*back, expected);
}

TEST(StateFileForm, StringsThatAreNotUtf8CannotBeEncoded) {
  StateFile s;
  // The byte 0xff cannot occur anywhere in UTF-8. Serializing must give no value at all; a state
  // with a replaced or dropped byte would not read back as what was saved.
  set_setting(s.launcher_settings, "art", json::Value::of_string("\xff"));
  EXPECT_FALSE(serialize_state(s));
}

// Refusal is for the whole file: one bad known field makes the state unusable instead of falling
// back to that field's default. The opening then treats such a file as damaged and rebuilds it
// from the builds on disk.
TEST(StateFileReader, AcceptsAndRefusesContent) {
  struct Case {
    std::string content;
    bool usable;
  };
  // The schema is required and starts at 1; the other known keys may be missing. A known key given
  // twice is refused even when both values agree, but an unknown key may repeat. The limits are
  // tested one past the end: 4294967296 for 32-bit fields and 18446744073709551616 for 64-bit
  // ones. For nesting, the outer object counts as a level: 127 arrays inside it make 128 and pass,
  // 128 arrays make 129 and are refused.
  const std::vector<Case> cases = {
      {"", false},
      {" \t\r\n", false},
      {"[]", false},
      {"\"state\"", false},
      {"\xef\xbb\xbf{\"schema\":1}", false},
      {"{\"schema\":1}", true},
      {" \r\n\t{\"schema\":1} \n\t\r", true},
      {"{\"schema\":0}", false},
      {"{\"schema\":7}", true},
      {"{\"current_build\":1}", false},
      {"{\"schema\":1,\"last_sequence\":null}", false},
      {"{\"schema\":1,\"current_build\":null,\"asset_version\":null}", true},
      {"{\"schema\":1,\"schema\":1}", false},
      {"{\"schema\":1,\"current_build\":2,\"current_build\":2}", false},
      {"{\"schema\":1,\"pending_files\":[],\"pending_files\":[]}", false},
      {"{\"schema\":1,\"x\":1,\"x\":2}", true},
      {"{\"schema\":1}{\"schema\":1}", false},
      {"{\"schema\":1} // note", false},
      {"{\"schema\":\"1\"}", false},
      {"{\"schema\":4294967296}", false},
      {"{\"schema\":1,\"current_build\":-1}", false},
      {"{\"schema\":1,\"current_build\":4294967296}", false},
      {"{\"schema\":1,\"asset_version\":1.5}", false},
      {"{\"schema\":1,\"last_sequence\":18446744073709551616}", false},
      {"{\"schema\":1,\"pending_files\":[1]}", false},
      {"{\"schema\":1,\"pending_files\":\"packs/a\"}", false},
      {"{\"schema\":1,\"launcher_settings\":\"\xff\"}", false},
      {"{\"schema\":1,\"launcher_settings\":[1,2]}", true},
      {"{\"schema\":1,\"pending_files\":[\"packs/a\"],\"pending_removals\":[\"packs\"]}", false},
      {"{\"schema\":1", false},
      {"{\"schema\":1,\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", true},
      {"{\"schema\":1,\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", false},
  };
  // The expectation prints the content itself, which is what tells the cases apart when one fails.
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.content).has_value(), c.usable) << c.content;
}

// Keys the reader does not know are carried along instead of dropped, so a save does not lose data
// that someone else put in the file.
TEST(StateFileReader, DefaultsAndKeptKeys) {
  // The key x occurs twice, first as 1 and then as an object. The later value wins, and it is
  // stored with its keys sorted.
  auto s = parse_state(R"({"x":1,"schema":1,"x":{"b":2,"a":1},"a":[]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fields(), StateFields{});
  EXPECT_EQ(s->launcher_settings, json::Value{json::Object{}});
  EXPECT_TRUE(s->pending_files.empty() && s->pending_removals.empty());
  // Two entries, not three: the repeated x takes one place, and schema, a known key, is not kept
  // among the extras.
  ASSERT_EQ(s->extra.size(), 2u);
  EXPECT_EQ(s->extra.at("x"), parse_json(R"({"a":1,"b":2})"));
  // Written back after the known keys, in byte order, with the later value.
  auto text = serialize_state(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"launcher_settings\": {},\n  \"a\": [],\n  \"x\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}"),
            std::string::npos)
      << *text;
}

TEST(StateFileReader, PendingPathRule) {
  // Below packs, music and config at least one more component is needed. Below client there must
  // be a build number in canonical form and then a path inside the build, so client/1 alone fails,
  // as does 01, which would be a second spelling of build 1. 4294967296 does not fit in 32 bits.
  // The embedded zero byte needs the explicit length 9, since a plain literal would end at
  // packs/a.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"packs/patch-3.idx", true},
      {"music/a/b.ogg", true},
      {"config/endpoints.conf", true},
      {"client/0/x", true},
      {"client/4294967295/a/b", true},
      {"packs", false},
      {"client/1", false},
      {"client/1/", false},
      {"client/01/x", false},
      {"client/+1/x", false},
      {"client/4294967296/x", false},
      {"client//x", false},
      {"other/x", false},
      {"packs//x", false},
      {"packs/../x", false},
      {"packs/./x", false},
      {"packs/a\\b", false},
      {"packs/a:b", false},
      {std::string("packs/a\0b", 9), false},
      {"/packs/x", false},
      {"Packs/x", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(pending_path_ok(text), ok) << text;
  // One refused entry refuses the whole state.
  EXPECT_FALSE(parse_state(R"({"schema":1,"pending_files":["packs/a","client/01/x"]})"));
}

// Missing and unusable content are successful results that carry a kind, because the opening can
// recover from both. An error is kept for a file whose content could not be read at all, where
// rebuilding might throw away a good state.
TEST(StateFileReader, LoadOutcomes) {
  TempDir d;
  const Path p = d / "state.json";
  auto missing = load_state(p);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, StateLoad::Kind::Missing);
  write_file(p, "garbage");
  auto unusable = load_state(p);
  ASSERT_TRUE(unusable);
  EXPECT_EQ(unusable->kind, StateLoad::Kind::Unusable);
  fs::remove(p);
  // A folder opens for reading but its read fails with EISDIR. That counts as a read error, not as
  // unusable content, so the folder is not taken for a damaged state file.
  fs::create_directory(p);
  auto err = load_state(p);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), InstallError::io_error("read", p, IoError::from_errno(EISDIR)));
}

// Runs `body` without the privileges that let root read and write
// everything: permission failures need an ordinary user.
bool as_unprivileged(const TempDir& d, const std::function<bool()>& body) {
  // An ordinary user already meets the permission checks, so the body runs directly in this
  // process.
  if (::geteuid() != 0) return body();
  // The folder belongs to root here; without opening it to everyone, the user the child switches
  // to could not create its files in it.
  fs::permissions(d.path(), fs::perms::all);
  // Dropping root cannot be undone, so it happens in a child process. Expectations inside the body
  // would be recorded in the child and lost, which is why the body reports its outcome as a bool.
  const auto end = test::run_in_child("running the check as an ordinary user", [&] {
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them. Exit status 20 marks a failed drop and makes the check fail
    // like a false body does.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    ::_exit(body() ? 0 : 1);
  });
  return end.exited && end.status == 0;
}

TEST(StateFileReader, UnreadableForLackOfPermissionIsNotWritable) {
  TempDir d;
  const Path p = d / "state.json";
  EXPECT_TRUE(as_unprivileged(d, [&] {
    // Written inside the body, so that the file belongs to the unprivileged user, who may then
    // change its mode. A file made by root outside could not be changed from here.
    write_file(p, "{\"schema\":1}");
    fs::permissions(p, fs::perms::none);
    auto err = load_state(p);
    return !err && err.error().text() == InstallError::not_writable(p).text();
  }));
}

// ---------------------------------------------------------------------------
// Saves, atomic writes and their steps

TEST(StateSave, KeepsSchemaAndUnknownKeysAndFollowsTheSteps) {
  TempDir d;
  const Path root = d.path();
  // Schema 7 and the key zz stand for a state with content this code does not interpret.
  // StateFields holds neither, so the save must take them from the state the store already has.
  write_file(root / "state.json", R"({"schema":7,"zz":[1],"launcher_settings":{"b":1,"a":2}})");
  Recorded r(root);
  StateFields f = r.store.state().fields();
  f.asset_version = 9;
  set_setting(f.launcher_settings, "language", json::Value::of_string("en"));
  // The two empty lists are the pending files and pending removals the saved state will have; a
  // save replaces them instead of adding to them.
  ASSERT_TRUE(save_state(r.store, f, {}, {}));
  // A state save reports two steps: the complete temporary file, then the rename over the target.
  // Tests that fail or crash at a step number rely on this pair.
  EXPECT_EQ(r.hook->trace(), (std::vector<std::string>{"atomic.temp_written", "atomic.renamed"}));
  const StateFile disk = on_disk(root);
  EXPECT_EQ(disk, r.store.state());
  EXPECT_EQ(disk.schema, 7u);
  EXPECT_EQ(disk.asset_version, 9u);
  EXPECT_EQ(disk.extra.at("zz"), parse_json("[1]"));
  // The new key is merged among the existing ones: b and a were in the file, language was added
  // through the fields.
  EXPECT_EQ(disk.launcher_settings, parse_json(R"({"a":2,"b":1,"language":"en"})"));
  EXPECT_FALSE(fs::exists(root / "state.json.tmp"));
}

TEST(StateSave, HookFailuresAtEachStep) {
  TempDir d;
  const Path root = d.path();
  InstallStore store = open_ok(root);
  // Opening a fresh folder has already written a first state, so there is content here to compare
  // against.
  const std::string before = read_file(root / "state.json");
  StateFields f = store.state().fields();
  f.last_sequence = 5;

  // Before the rename: target unchanged, complete temporary file left, memory unchanged.
  store.set_hook(FaultHook::fail_once(0, EIO));
  // Step numbers start at 0 with the new hook, so 0 is the first step of this save and not of the
  // opening.
  auto r1 = save_state(store, f, {}, {});
  ASSERT_FALSE(r1);
  // A failure reported by the hook names the step and the install root, not the file being
  // written.
  EXPECT_EQ(r1.error(), InstallError::io_error("atomic.temp_written", root, IoError::from_errno(EIO)));
  EXPECT_EQ(read_file(root / "state.json"), before);
  // The leftover already holds sequence 5 and parses. Only a complete temporary may be reported as
  // written, since the rename that follows makes it the state file.
  EXPECT_EQ(parse_state(read_file(root / "state.json.tmp"))->last_sequence, 5u);
  EXPECT_EQ(store.state().last_sequence, 0u);

  // After the rename: the new state stands on disk and in memory.
  store.set_hook(FaultHook::fail_once(1, EIO));
  // This save also has to cope with the state.json.tmp left by the failed one above.
  auto r2 = save_state(store, f, {}, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), InstallError::io_error("atomic.renamed", root, IoError::from_errno(EIO)));
  // The error does not mean that nothing was saved. Once the rename is done the file holds the new
  // state, so memory must follow it; keeping the old value would let the next save write sequence
  // 0 back over 5.
  EXPECT_EQ(store.state().last_sequence, 5u);
  EXPECT_EQ(on_disk(root), store.state());
}

TEST(StateSave, HookErrorsMapByKindWithTheRoot) {
  TempDir d;
  InstallStore store = open_ok(d.path());
  // Several errno values share a meaning for the user: a read-only file system and missing
  // permission both become not writable, a full disk and an exhausted quota both become disk full.
  // Any other value stays an I/O error that names the step.
  const std::vector<std::pair<int, InstallError>> cases = {
      {EROFS, InstallError::not_writable(d.path())},
      {EACCES, InstallError::not_writable(d.path())},
      {ENOSPC, InstallError::disk_full(d.path())},
      {EDQUOT, InstallError::disk_full(d.path())},
      {ENOENT, InstallError::io_error("atomic.temp_written", d.path(), IoError::from_errno(ENOENT))},
  };
  for (const auto& [err, expected] : cases) {
    // A fresh hook for each case, because fail_once fires a single time and counts its steps from
    // 0.
    store.set_hook(FaultHook::fail_once(0, err));
    auto r = save_state(store, store.state().fields(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected) << err;
  }
}

TEST(StateSave, FullDiskLeavesNoTemporaryFile) {
  TempDir d;
  InstallStore store = open_ok(d.path());
  const Path tmp = d / "state.json.tmp";
  // A file-size limit of 0 fails the first byte written with EFBIG, which
  // counts as a full disk (a link to /dev/full no longer works: temporaries
  // replace whatever link sits at their name).
  auto r = [&] {
    // The limit is confined to this lambda, so it is lifted before the checks run and any later
    // write of the test process is unaffected.
    FileSizeLimit limit(0);
    return save_state(store, store.state().fields(), {}, {});
  }();
  ASSERT_FALSE(r);
  // A real write failure names the file being written, here the temporary one. Failures injected
  // through the hook name the install root instead.
  EXPECT_EQ(r.error(), InstallError::disk_full(tmp));
  // Uses symlink_status so that even a dangling link at the name would count as something left
  // behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST(SequenceFloor, WritesOnlyWhenTheValueChanges) {
  TempDir d;
  const Path root = d.path();
  Recorded r(root);
  // No value recorded and a sequence of 0: nothing to write.
  ASSERT_TRUE(write_sequence_floor(r.store));
  EXPECT_FALSE(fs::exists(root / "sequence"));
  // The commit itself brings the sequence file up to date, so no separate call to
  // write_sequence_floor is needed after it.
  ASSERT_TRUE(commit(r.store, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 42; }));
  EXPECT_EQ(read_file(root / "sequence"), "42\n");
  EXPECT_EQ(r.store.sequence_written(), 42u);
  // The count of steps serves as a measure of writing: the second call finds 42 already recorded
  // as written and adds no step.
  const auto steps = r.hook->trace().size();
  ASSERT_TRUE(write_sequence_floor(r.store));
  EXPECT_EQ(r.hook->trace().size(), steps);
}

TEST(AtomicWrite, SyncedWriteReportsBothStepsAndReplacesTheTarget) {
  TempDir d;
  Recorded r(d.path());
  const Path target = endpoints_conf_path(d.path());
  write_file(target, "old");
  ASSERT_TRUE(write_atomic_synced(r.store, target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));
  EXPECT_EQ(r.hook->trace(), (std::vector<std::string>{"atomic.temp_written", "atomic.renamed"}));
  // A missing folder is not created.
  auto missing = write_atomic_synced(r.store, d / "nowhere" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), InstallError::io_error("write", d / "nowhere" / "f.tmp", IoError::from_errno(ENOENT)));
}

// ---------------------------------------------------------------------------
// Commit

TEST(Commit, SequenceOnlyCommitStepsInOrder) {
  TempDir d;
  Recorded r(d.path());
  // No build and no files are staged, yet commit.staged_synced and commit.build_placed are still
  // reported. The numbering is therefore 0 and 1 for these two, 2 and 3 for the state save, 4 for
  // the switch, and 5 and 6 for the sequence file.
  ASSERT_TRUE(commit(r.store, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 3; }));
  EXPECT_EQ(r.hook->trace(),
            (std::vector<std::string>{"commit.staged_synced", "commit.build_placed", "atomic.temp_written",
                                      "atomic.renamed", "commit.switched", "atomic.temp_written", "atomic.renamed"}));
  EXPECT_EQ(on_disk(d.path()).last_sequence, 3u);
  EXPECT_EQ(read_file(d / "sequence"), "3\n");
}

TEST(Commit, ToldWhetherItReachedTheSwitchWhateverStepFails) {
  // Steps of a sequence-only commit: the switch is the first state save's
  // rename (step 3); from there on the new state stands even when a later
  // step fails, and the caller must only finish.
  for (std::size_t k = 0; k < 7; ++k) {
    TempDir d;
    InstallStore store = open_ok(d.path());
    // Failing at k = 3 means the rename has happened and only its report fails, which is the
    // boundary case: the new state is on disk although an error comes back from the save.
    store.set_hook(FaultHook::fail_once(k, EIO));
    bool switched = !(k >= 3);  // the opposite of the expected answer
    auto res = commit(
        store, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 9; }, &switched);
    // From step 3 on the return value is left open: a caller has to look at the switched flag and
    // not at the result to know whether the new state stands.
    if (k < 3) {
      EXPECT_FALSE(res) << k;
    }
    EXPECT_EQ(switched, k >= 3) << k;
    // The flag, the file and the memory must agree. For k = 2 all three say the old sequence, for
    // k = 3 all three say 9.
    EXPECT_EQ(on_disk(d.path()).last_sequence == 9, switched) << k;
    EXPECT_EQ(store.state().last_sequence == 9, switched) << k;
  }
}

TEST(Commit, UnchangedSequenceWritesNoSequenceFileAndBadChangesFailFirst) {
  TempDir d;
  Recorded r(d.path());
  ASSERT_TRUE(commit(r.store, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 3; }));
  // The trace keeps growing across commits, so its length here marks where the second commit's
  // steps begin.
  const auto before = r.hook->trace().size();
  // The sequence stays at 3, so the commit ends after the switch with five steps instead of seven:
  // the temporary write and rename of the sequence file fall away.
  ASSERT_TRUE(commit(r.store, std::nullopt, std::nullopt, [](StateFields& f) { f.asset_version = 1; }));
  const auto trace = r.hook->trace();
  EXPECT_EQ(std::vector<std::string>(trace.begin() + static_cast<long>(before), trace.end()),
            (std::vector<std::string>{"commit.staged_synced", "commit.build_placed", "atomic.temp_written",
                                      "atomic.renamed", "commit.switched"}));

  // The change callback may set ordinary fields, but the build numbers belong to the commit and
  // the sequence may not go down from 3. The last case breaks both rules and gets the build
  // message, which shows that the builds are checked first.
  const std::vector<std::pair<StateChange, std::string>> refused = {
      {[](StateFields& f) { f.last_sequence = 2; }, "the manifest sequence can only go up"},
      {[](StateFields& f) { f.current_build = 1; }, "the build only changes through a commit"},
      {[](StateFields& f) {
         f.previous_build = 1;
         f.last_sequence = 0;
       },
       "the build only changes through a commit"},
  };
  for (const auto& [change, text] : refused) {
    // The same step count before and after shows that a refused change is caught ahead of the
    // first step, so there is nothing to undo.
    const auto n = r.hook->trace().size();
    auto res = commit(r.store, std::nullopt, std::nullopt, change);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), InstallError::invalid_update(text));
    EXPECT_EQ(r.hook->trace().size(), n);
  }
  EXPECT_EQ(on_disk(d.path()), r.store.state());
}

// root/staging/<n> holding a complete build, as the update run leaves it.
StagedBuild stage_build(const Path& root, std::uint32_t n, const std::string& content, bool complete = true) {
  // The folder layout matches a placed build, with the marker file .complete at its top. Leaving
  // out the marker gives a build that the commit must refuse.
  const Path dir = root / "staging" / std::to_string(n);
  write_file(dir / "bin" / "game", content);
  if (complete) write_file(dir / ".complete", "");
  return StagedBuild(dir, n);
}

TEST(Commit, NewBuildBecomesCurrentAndTheOldestIsRetired) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 10, {{"bin/game", "ten"}});
  make_build(root, 11, {{"bin/game", "eleven"}});
  write_file(root / "state.json", R"({"schema":1,"current_build":11,"previous_build":10})");
  Recorded r(root);
  // An empty change is allowed; the commit then alters nothing but the builds. The old current
  // build 11 becomes the previous one, and 10, named by neither field any more, is retired.
  ASSERT_TRUE(commit(r.store, stage_build(root, 12, "twelve"), std::nullopt, {}));
  EXPECT_EQ(r.store.state().current_build, 12u);
  EXPECT_EQ(r.store.state().previous_build, 11u);
  EXPECT_EQ(on_disk(root), r.store.state());
  EXPECT_EQ(game_files(root), (std::map<std::string, std::string>{{"client/11/.complete", ""},
                                                                  {"client/11/bin/game", "eleven"},
                                                                  {"client/12/.complete", ""},
                                                                  {"client/12/bin/game", "twelve"}}));
  // Covers the retired build too: build 10 has not only left the client folder but does not linger
  // in staging either.
  EXPECT_TRUE(tree(root / "staging").empty());
  const auto trace = r.hook->trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "retire.moved"), trace.end());
}

TEST(Commit, RefusedBuildsRemoveTheirStagedFolder) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 5, {{"bin/game", "five"}});
  write_file(root / "state.json", R"({"schema":1,"current_build":5})");
  InstallStore store = open_ok(root);
  // Build 5 is the one the state names as current. Placing a staged copy of it would mean
  // replacing the folder in use, so the commit refuses before touching client/5.
  auto in_use = commit(store, stage_build(root, 5, "again"), std::nullopt, {});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), InstallError::build_in_use(5));
  auto incomplete = commit(store, stage_build(root, 6, "six", false), std::nullopt, {});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), InstallError::build_incomplete(6));
  // Both refused folders are gone. The commit takes over the staged build with the call, so it
  // also cleans up when it says no, and the caller has nothing to remove.
  EXPECT_TRUE(tree(root / "staging").empty());
  EXPECT_EQ(read_file(root / "client/5/bin/game"), "five");
}

TEST(Commit, LeftoverFolderOfTheStagedNumberIsRetiredFirst) {
  TempDir d;
  const Path root = d.path();
  InstallStore store = open_ok(root);
  // Made after the opening on purpose: an opening removes build folders the state does not name,
  // so a leftover created earlier would be gone before the commit could meet it.
  make_build(root, 3, {{"junk", "left over"}}, false);
  ASSERT_TRUE(commit(store, stage_build(root, 3, "three"), std::nullopt, {}));
  // The junk file is missing from the result, so the staged build replaced the leftover folder and
  // was not merged into it.
  EXPECT_EQ(game_files(root),
            (std::map<std::string, std::string>{{"client/3/.complete", ""}, {"client/3/bin/game", "three"}}));
  EXPECT_EQ(store.state().current_build, 3u);
  // The leftover had the number 3 as well, but it was never the current build, so it does not
  // become the previous one.
  EXPECT_EQ(store.state().previous_build, std::nullopt);
}

TEST(Commit, StagedFilesAndRemovalsArePlaced) {
  TempDir d;
  const Path root = d.path();
  write_file(root / "packs/a.pack", "old a");
  write_file(root / "music/x.ogg", "x");
  Recorded r(root);
  auto staged = prepare_staging(r.store);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_game_file(*staged, "packs/a.pack", "new a"));
  // The folder packs/sub does not exist in the install; placing the file has to create it.
  ASSERT_TRUE(write_game_file(*staged, "packs/sub/b.pack", "b"));
  ASSERT_TRUE(stage_removal(*staged, "music/x.ogg"));
  // Removing a file that is not there is not an error. The wanted end, no file at that path, is
  // already reached, and the same must hold when a removal is repeated after an interruption.
  ASSERT_TRUE(stage_removal(*staged, "music/never-there.ogg"));
  ASSERT_TRUE(commit(r.store, std::nullopt, std::move(*staged), [](StateFields& f) { f.asset_version = 2; }));
  EXPECT_EQ(game_files(root),
            (std::map<std::string, std::string>{{"packs/a.pack", "new a"}, {"packs/sub/b.pack", "b"}}));
  EXPECT_TRUE(r.store.state().pending_files.empty());
  EXPECT_EQ(on_disk(root), r.store.state());
  EXPECT_EQ(on_disk(root).asset_version, 2u);
  EXPECT_TRUE(tree(root / "staging").empty());
  const auto trace = r.hook->trace();
  // Four reports for two files and two removals: a removal counts as a placement step, and so does
  // the one whose file never existed. The closing commit.files_placed comes once for the whole
  // set.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "commit.file_placed"), 4);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "commit.files_placed"), 1);
}

TEST(Commit, FailureBeforeTheSwitchRemovesWhatWasStaged) {
  TempDir d;
  const Path root = d.path();
  InstallStore store = open_ok(root);
  auto staged = prepare_staging(store);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_game_file(*staged, "config/endpoints.conf", "x"));
  store.set_hook(FaultHook::fail_once(0, EIO));  // "commit.staged_synced"
  // Both a build and a single file are staged, so one early failure has to clean up after the two
  // kinds at once.
  auto res = commit(store, stage_build(root, 1, "one"), std::move(*staged), {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().detail, "commit.staged_synced");
  EXPECT_TRUE(tree(root / "staging").empty());
  EXPECT_TRUE(game_files(root).empty());
}

TEST(Commit, StagedFileMissingAtCommitTime) {
  TempDir d;
  InstallStore store = open_ok(d.path());
  auto staged = prepare_staging(store);
  ASSERT_TRUE(staged);
  auto p = resolve_game_path(*staged, "packs/a.pack");  // recorded, never written
  ASSERT_TRUE(p);
  // Resolving a path records it as staged whether or not the caller ever writes it. The commit
  // finds the file absent and fails with the staged path, so a forgotten write does not pass as a
  // finished update.
  auto res = commit(store, std::nullopt, std::move(*staged), {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), InstallError::io_error("find staged file", *p, IoError::from_errno(ENOENT)));
}

TEST(PendingFiles, PlacedBeforeAnInterruptionOrLost) {
  TempDir d;
  const Path root = d.path();
  write_file(root / "packs/done.pack", "placed earlier");
  // done.pack is listed as pending but is not in staging, only in its final place. Finishing
  // treats it as already placed, while next.pack is still staged and gets moved. This is the
  // picture after an interruption between two files.
  write_file(root / "staging/files/packs/next.pack", "next");
  write_file(root / "state.json",
             R"({"schema":1,"asset_version":4,"pending_files":["packs/done.pack","packs/next.pack"]})");
  InstallStore store = open_ok(root);
  EXPECT_EQ(store.recovery(), std::nullopt);
  EXPECT_EQ(game_files(root),
            (std::map<std::string, std::string>{{"packs/done.pack", "placed earlier"}, {"packs/next.pack", "next"}}));

  // Neither staged nor in place: the placement fails, the state keeps its lists.
  write_file(root / "staging/files/packs/other.pack", "o");
  // Built by hand instead of through open_install, because an opening repairs a lost file by
  // clearing the lists, and the plain failure could not be seen.
  InstallStore lost(on_disk(root), root, std::nullopt, std::nullopt, std::make_shared<NoFaultHook>());
  ASSERT_TRUE(save_state(lost, lost.state().fields(), {"packs/other.pack", "packs/gone.pack"}, {}));
  auto res = finish_commit(lost);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), InstallError::file_lost(root / "packs/gone.pack"));
  // Both entries remain, also that of other.pack, which was staged and could be placed. Keeping
  // the lists whole is harmless because an entry already in place is accepted on the next try.
  EXPECT_EQ(on_disk(root).pending_files.size(), 2u);

  // Without the staging folder at all, while files are pending.
  fs::remove_all(root / "staging/files");
  // With the whole staging folder gone, the error names that folder instead of the first pending
  // file.
  res = place_pending_files(lost);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), InstallError::file_lost(staging_files_dir(root)));
}

TEST(TargetPaths, WhatIsInTheWay) {
  TempDir d;
  const Path root = d.path();
  write_file(root / "packs/file", "f");
  fs::create_directories(root / "packs/dir");
  write_file(root / "music/real", "r");
  fs::create_symlink(root / "music/real", root / "music/link");
  fs::create_symlink(root / "packs", root / "linked");
  // The blocker is the first thing on the way down that cannot serve: a file where a folder is
  // needed (packs/file/x), a folder where the file should go (packs/dir), or a link. Missing parts
  // are no obstacle, as they can be created, and an existing regular file may be replaced. The
  // link named linked is refused because it is not one of the game folders.
  const std::vector<std::pair<std::string, std::optional<Path>>> cases = {
      {"packs/new", std::nullopt},           {"packs/file", std::nullopt},      {"packs/dir/new/deeper", std::nullopt},
      {"packs/file/x", root / "packs/file"}, {"packs/dir", root / "packs/dir"}, {"music/link", root / "music/link"},
      {"linked/file", root / "linked"},
  };
  for (const auto& [rel, blocker] : cases) {
    auto r = check_target_path(root, rel);
    if (!blocker)
      EXPECT_TRUE(r) << rel;
    else {
      ASSERT_FALSE(r) << rel;
      EXPECT_EQ(r.error(), InstallError::in_the_way(*blocker)) << rel;
    }
  }
}

// Names such as 07 and +7 would otherwise read as a second build 7, and 4294967296 does not fit in
// 32 bits. Such entries are left out of the list without an error.
TEST(Builds, OnlyCanonicalNamesAreBuilds) {
  TempDir d;
  const Path root = d.path();
  for (const char* name : {"7", "0", "4294967295", "07", "+7", "x1", "4294967296", "12a", "-1"})
    fs::create_directories(root / "client" / name);
  write_file(root / "client/9", "a file still counts by name");
  auto b = list_builds(root);
  ASSERT_TRUE(b);
  // The comparison is also one of order: the builds come back sorted by number, not in the order
  // the folder lists them.
  EXPECT_EQ(*b, (std::vector<std::uint32_t>{0, 7, 9, 4294967295u}));
}

TEST(Builds, CompleteOnlyWithARealFolderAndMarker) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 1, {});
  make_build(root, 2, {}, false);
  // client/3 leads to a complete build, but a link in place of a build folder does not count.
  // Likewise for build 4, where the marker exists under the right name but is a folder and not a
  // file.
  fs::create_symlink(root / "client/1", root / "client/3");
  make_build(root, 4, {});
  fs::remove(root / "client/4/.complete");
  fs::create_directory(root / "client/4/.complete");
  EXPECT_TRUE(build_complete(root, 1));
  EXPECT_FALSE(build_complete(root, 2));
  EXPECT_FALSE(build_complete(root, 3));
  EXPECT_FALSE(build_complete(root, 4));
  EXPECT_FALSE(build_complete(root, 5));
}

// ---------------------------------------------------------------------------
// Opening

TEST(OpenInstall, FirstStartOnAnEmptyHome) {
  TempDir d;
  // Several levels are missing, so the opening has to create the parents as well as the install
  // folder.
  const Path root = d / "home/.local/share/ovclient";
  // The expected modes depend on the umask, which is set here and restored right after the
  // opening. With 022 a plain new folder gets 0755; the 0700 of the root and of the parents made
  // for it must therefore be asked for explicitly.
  const mode_t old = ::umask(022);
  auto s = open_install(root);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(test::file_mode(root), 0700u);
  EXPECT_EQ(test::file_mode(d / "home"), 0700u);
  for (const char* f : {"client", "packs", "music", "config", "staging", "downloads"})
    EXPECT_EQ(test::file_mode(root / f), 0755u) << f;
  // The file is the serialized state plus one newline. A later start finds this usable state and
  // does not report a rebuild.
  EXPECT_EQ(read_file(root / "state.json"),
            "{\n  \"schema\": 1,\n  \"current_build\": null,\n  \"previous_build\": null,\n"
            "  \"asset_version\": null,\n  \"last_sequence\": 0,\n  \"launcher_settings\": {}\n}\n");
  // A sequence of 0 with no recorded value needs no file, so the store also reports that no
  // sequence was written.
  EXPECT_FALSE(fs::exists(root / "sequence"));
  EXPECT_EQ(s->recovery(), std::nullopt);
  EXPECT_EQ(s->sequence_written(), std::nullopt);
}

TEST(OpenInstall, RootIsMadePrivate) {
  TempDir d;
  const Path root = d / "ovclient";
  fs::create_directory(root);
  // Set explicitly, so that the starting mode does not depend on the umask of whoever runs the
  // test.
  fs::permissions(root, fs::perms(0755));
  open_ok(root);
  EXPECT_EQ(test::file_mode(root), 0700u);
  fs::permissions(root, fs::perms(0500));
  // For an ordinary user 0500 takes away the right to write in the folder, so the opening could
  // not be expected to succeed.
  if (::geteuid() == 0) {  // root can still write: a stricter mode stays
    open_ok(root);
    EXPECT_EQ(test::file_mode(root), 0500u);
  }
}

TEST(OpenInstall, RepairsTheStateAgainstTheBuildsOnDisk) {
  struct Case {
    std::string name;
    // No value means that no state file is written at all, which is a different case from a file
    // with garbage in it.
    std::optional<std::string> state;
    std::vector<std::uint32_t> complete, incomplete;
    std::optional<std::uint32_t> current, previous;
    std::optional<InstallRecovery> recovery;
  };
  using R = InstallRecovery::Kind;
  // When the current build is unusable, the two highest complete builds become current and
  // previous: with 2 and 6 complete and 7 incomplete, the result is 6 and 2. BuildMissing carries
  // the number the state asked for, 7, not the one chosen. A lost previous build alone is set to
  // null without being reported, since the install can still run.
  const std::vector<Case> cases = {
      {"missing state, builds 3 and 5", std::nullopt, {3, 5}, {}, 5, 3, InstallRecovery{R::StateRebuilt, 0}},
      {"garbage, no builds", "{not json", {}, {}, std::nullopt, std::nullopt, InstallRecovery{R::StateRebuilt, 0}},
      {"garbage, one build", "[]", {8}, {}, 8, std::nullopt, InstallRecovery{R::StateRebuilt, 0}},
      {"current missing, previous complete",
       R"({"schema":1,"current_build":7,"previous_build":6})",
       {2, 6},
       {7},
       6,
       2,
       InstallRecovery{R::BuildMissing, 7}},
      {"current and previous missing",
       R"({"schema":1,"current_build":7,"previous_build":6})",
       {1, 4},
       {},
       4,
       1,
       InstallRecovery{R::BuildMissing, 7}},
      {"nothing complete",
       R"({"schema":1,"current_build":7})",
       {},
       {7},
       std::nullopt,
       std::nullopt,
       InstallRecovery{R::BuildMissing, 7}},
      {"previous missing only",
       R"({"schema":1,"current_build":7,"previous_build":6})",
       {7},
       {},
       7,
       std::nullopt,
       std::nullopt},
      {"healthy", R"({"schema":1,"current_build":7,"previous_build":6})", {6, 7}, {}, 7, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Path root = d.path();
    for (auto b : c.complete) make_build(root, b, {{"bin/game", std::to_string(b)}});
    for (auto b : c.incomplete) make_build(root, b, {{"bin/game", std::to_string(b)}}, false);
    if (c.state) write_file(root / "state.json", *c.state);
    InstallStore s = open_ok(root);
    EXPECT_EQ(s.state().current_build, c.current);
    EXPECT_EQ(s.state().previous_build, c.previous);
    EXPECT_EQ(s.recovery(), c.recovery);
    // The repair is written back, so the next start sees a healthy state instead of repairing it
    // again.
    EXPECT_EQ(on_disk(root), s.state());
    // Only the builds the state names are left.
    auto left = list_builds(root);
    ASSERT_TRUE(left);
    std::vector<std::uint32_t> named;
    for (auto b : {c.previous, c.current})
      if (b) named.push_back(*b);
    // list_builds returns its result in ascending order, so the named builds are sorted to match.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(*left, named);
  }
  EXPECT_EQ(InstallRecovery({R::BuildMissing, 7}).text(), "BuildMissing { build: 7 }");
  EXPECT_EQ(InstallRecovery({R::StateRebuilt, 0}).text(), "StateRebuilt");
}

TEST(OpenInstall, SequenceFileRaisesOrIsRewritten) {
  struct Case {
    std::string file;
    std::uint64_t state_seq;
    std::uint64_t expected_seq;
    std::string file_after;
  };
  // A larger value in the sequence file raises the state, and the file is then left byte for byte
  // as it was, including a leading space or plus sign. A smaller value or one that does not parse
  // (negative, empty, 2 to the 64th, not UTF-8) leaves the state at 40 and the file is rewritten.
  // With an empty file and a sequence of 0 there is nothing to record, so the file stays empty.
  const std::vector<Case> cases = {
      {" 42\n", 40, 42, " 42\n"}, {"+42", 40, 42, "+42"}, {"30\n", 40, 40, "40\n"},
      {"-3\n", 40, 40, "40\n"},   {"", 40, 40, "40\n"},   {"18446744073709551616", 40, 40, "40\n"},
      {"\xff", 40, 40, "40\n"},   {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir d;
    const Path root = d.path();
    write_file(root / "state.json", "{\"schema\":1,\"last_sequence\":" + std::to_string(c.state_seq) + "}");
    write_file(root / "sequence", c.file);
    InstallStore s = open_ok(root);
    EXPECT_EQ(s.state().last_sequence, c.expected_seq);
    // A raised sequence must reach state.json too; if it lived in memory alone, the two files
    // would disagree until the next save.
    EXPECT_EQ(on_disk(root).last_sequence, c.expected_seq);
    EXPECT_EQ(read_file(root / "sequence"), c.file_after);
  }
}

TEST(OpenInstall, RemovesLeftoversAndEmptiesStaging) {
  TempDir d;
  const Path root = d.path();
  // The first opening creates the folders; the leftovers are then planted into an otherwise
  // healthy install.
  open_ok(root);
  for (const char* t :
       {"state.json.tmp", "sequence.tmp", "config/endpoints.conf.tmp", "game-process.tmp", "launcher-path.tmp"})
    write_file(root / t, "half written");
  write_file(root / "staging/12/bin/game", "staged build");
  write_file(root / "staging/files/packs/a.pack", "staged file");
  write_file(root / "staging/retired-3/x", "retired");
  // Build 9 is incomplete and named by no field of the state, so it is removed like the other
  // leftovers.
  make_build(root, 9, {{"bin/game", "stale"}}, false);
  InstallStore s = open_ok(root);
  for (const char* t :
       {"state.json.tmp", "sequence.tmp", "config/endpoints.conf.tmp", "game-process.tmp", "launcher-path.tmp"})
    EXPECT_FALSE(fs::exists(root / t)) << t;
  EXPECT_TRUE(tree(root / "staging").empty());
  EXPECT_TRUE(tree(root / "client").empty());
  // Clearing leftovers costs the player nothing, so it is not reported as a recovery.
  EXPECT_EQ(s.recovery(), std::nullopt);
}

TEST(OpenInstall, LostPendingFilesMarkAssetsIncomplete) {
  TempDir d;
  const Path root = d.path();
  // The pending file is neither staged nor in place, so the interrupted update cannot be completed
  // from what is on the disk.
  write_file(
      root / "state.json",
      R"({"schema":1,"asset_version":6,"last_sequence":2,"pending_files":["packs/gone.pack"],"pending_removals":["music/a.ogg"]})");
  InstallStore s = open_ok(root);
  EXPECT_EQ(s.recovery(), InstallRecovery{InstallRecovery::Kind::AssetsIncomplete});
  const StateFile disk = on_disk(root);
  // Dropping the asset version is what records the damage: the install no longer claims to have
  // the files of version 6. The sequence is kept, because losing a file is no reason to accept
  // older manifests again.
  EXPECT_EQ(disk.asset_version, std::nullopt);
  EXPECT_EQ(disk.last_sequence, 2u);
  // Both lists are cleared, including the removal that could still have been done. Keeping the
  // lost entry would make each later start fail on it again.
  EXPECT_TRUE(disk.pending_files.empty() && disk.pending_removals.empty());
  EXPECT_EQ(disk, s.state());
}

TEST(OpenInstall, SecondOpeningWritesNothing) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 4, {});
  make_build(root, 5, {});
  write_file(root / "state.json", R"({"schema":1,"current_build":5,"previous_build":4,"last_sequence":9})");
  // This opening still has something to write: the state holds 9 and there is no sequence file
  // yet.
  open_ok(root);
  auto hook = FaultHook::recorder();
  // The recorder is handed to the opening itself, unlike in Recorded, so a step taken while
  // opening would show up in the trace.
  InstallStore again = open_ok(root, hook);
  EXPECT_TRUE(hook->trace().empty());
  EXPECT_EQ(read_file(root / "sequence"), "9\n");
}

TEST(OpenInstall, FileSystemFailuresAreErrors) {
  TempDir d;
  write_file(d / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the install folder fails
  // with ENOTDIR.
  auto under_file = open_install(d / "file" / "ovclient");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(),
            InstallError::io_error("create", d / "file" / "ovclient", IoError::from_errno(ENOTDIR)));

  const Path root = d / "ovclient";
  write_file(root / "music", "not a folder");
  auto blocked = open_install(root);
  ASSERT_FALSE(blocked);
  // The parts are compared one by one so that the errno itself stays open; what matters is that
  // the error names the folder that could not be made.
  EXPECT_EQ(blocked.error().kind, InstallError::Kind::Io);
  EXPECT_EQ(blocked.error().detail, "create");
  EXPECT_EQ(blocked.error().path, root / "music");

  fs::remove(root / "music");
  // A folder in place of the state file must stop the opening. It is not treated like garbage
  // content, which would lead to a rebuild.
  fs::create_directories(root / "state.json");
  auto unreadable = open_install(root);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), InstallError::io_error("read", root / "state.json", IoError::from_errno(EISDIR)));
}

TEST(OpenInstall, ReadOnlyFolderFailsTheWriteProbe) {
  TempDir d;
  const Path root = d / "ovclient";
  EXPECT_TRUE(as_unprivileged(d, [&] {
    // The first opening has to succeed, so that the failure of the second can come from nothing
    // but the changed mode.
    if (!open_install(root)) return false;
    // Folders that exist but refuse new files would let the opening pass and fail the update
    // later; the write probe finds this at the start and names the folder.
    fs::permissions(root / "packs", fs::perms(0555));
    auto r = open_install(root);
    // Put back before the result is looked at, so that the folder is writable again whatever the
    // opening returned.
    fs::permissions(root / "packs", fs::perms(0755));
    return !r && r.error() == InstallError::not_writable(root / "packs");
  }));
}

TEST(OpenInstall, LinkedFoldersAreReplacedWithoutTouchingWhatTheyPointAt) {
  TempDir d;
  const Path root = d / "ovclient";
  open_ok(root);
  // These two folders hold the store's own working data and are emptied at an opening. Following a
  // link here would empty a folder elsewhere, so the link itself is replaced by a real folder.
  for (const char* name : {"staging", "downloads"}) {
    const Path elsewhere = d / (std::string("elsewhere-") + name);
    write_file(elsewhere / "keep" / "file", name);
    fs::remove_all(root / name);
    fs::create_directory_symlink(elsewhere, root / name);
  }
  open_ok(root);
  for (const char* name : {"staging", "downloads"}) {
    EXPECT_EQ(read_file(d / (std::string("elsewhere-") + name) / "keep" / "file"), name);
    // symlink_status looks at the entry itself; a plain is_directory would also accept a link that
    // was left in place.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / name))) << name;
    EXPECT_TRUE(tree(root / name).empty()) << name;
  }
}

// A player may keep the game's folders elsewhere through a link to a
// folder: the opening takes it as the existing folder it stands for.
TEST(OpenInstall, LinksToFoldersAtTheGamesFoldersAreFollowed) {
  TempDir d;
  const Path root = d / "ovclient";
  const Path elsewhere = d / "other-disk";
  open_ok(root);
  // make_build puts its folder below client, so this lands at client/5 under the other location,
  // which root/client will lead to.
  make_build(elsewhere, 5, {{"bin/game", "5"}});
  write_file(elsewhere / "packs" / "base.pack", "pack");
  write_file(elsewhere / "music" / "theme.ogg", "music");
  write_file(elsewhere / "config" / "endpoints.conf", "conf");
  for (const char* name : {"client", "packs", "music", "config"}) {
    fs::remove_all(root / name);
    fs::create_directory_symlink(elsewhere / name, root / name);
  }
  // Links inside them stay refused: a build folder that is a link is not complete.
  make_build(d / "loose", 6, {});
  // The build behind this link is complete, marker included. What disqualifies it is solely that
  // the build folder itself is a link, so the state falls back from 6 to 5.
  fs::create_directory_symlink(d / "loose" / "client" / "6", elsewhere / "client" / "6");
  write_file(root / "state.json", R"({"schema":1,"current_build":6,"previous_build":5})");

  InstallStore store = open_ok(root);
  EXPECT_EQ(store.recovery(), (InstallRecovery{InstallRecovery::Kind::BuildMissing, 6}));
  EXPECT_EQ(store.state().current_build, 5u);
  EXPECT_EQ(read_file(elsewhere / "client" / "5" / "bin" / "game"), "5");
  // Whatever happens to the refused link, the build it points at must survive: cleaning up may not
  // reach through a link.
  EXPECT_TRUE(fs::exists(d / "loose" / "client" / "6" / ".complete"));
  for (const char* name : {"client", "packs", "music", "config"}) {
    EXPECT_TRUE(fs::is_symlink(root / name)) << name;
  }
  EXPECT_EQ(read_file(root / "packs" / "base.pack"), "pack");
  EXPECT_EQ(read_file(root / "music" / "theme.ogg"), "music");
  EXPECT_EQ(read_file(root / "config" / "endpoints.conf"), "conf");
  // The write probes went through the links and left nothing behind.
  for (const char* name : {"packs", "music", "config"}) {
    // Each folder was given exactly one file, so a count of 1 means that no probe file is left.
    EXPECT_EQ(tree(elsewhere / name).size(), 1u) << name;
  }

  // Files an update places go through the links too.
  auto staged = prepare_staging(store);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_game_file(*staged, "packs/patch.pack", "new"));
  ASSERT_TRUE(stage_removal(*staged, "music/theme.ogg"));
  auto committed = commit(store, std::nullopt, std::move(*staged), {});
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(read_file(elsewhere / "packs" / "patch.pack"), "new");
  // The removal went through the folder link to the real file, while the link at the game folder
  // itself stays.
  EXPECT_FALSE(fs::exists(elsewhere / "music" / "theme.ogg"));
  EXPECT_TRUE(fs::is_symlink(root / "packs"));
}

// An install whose "client" and "packs" are links into `elsewhere`, with
// builds 10 and 11 there (11 current).
InstallStore linked_install(const Path& root, const Path& elsewhere) {
  // Creates the ordinary folders first; two of them are then swapped for links.
  open_ok(root);
  for (const char* name : {"client", "packs"}) {
    fs::remove_all(root / name);
    fs::create_directories(elsewhere / name);
    fs::create_directory_symlink(elsewhere / name, root / name);
  }
  // The paths go through root, so the builds and the pack end up in the linked location.
  make_build(root, 10, {{"bin/game", "ten"}});
  make_build(root, 11, {{"bin/game", "eleven"}});
  write_file(root / "packs" / "old.pack", "old");
  // Replaces the state the first opening wrote, and the store returned below is opened on this
  // one. The first store must not be used after this, as its memory would be out of date.
  write_file(root / "state.json", R"({"schema":1,"current_build":11,"previous_build":10})");
  return open_ok(root);
}

// The same commit through links to the same file system and to another one:
// the same steps in the same order, the same files at the end (modes and
// links inside the build kept), the oldest build retired, and no temporary
// left on either side.
TEST(Commit, GameFoldersOnAnotherFileSystemTakeTheSameSteps) {
  TempDir d;
  test::OtherFileSystemDir other(d.path());
  // Without a second file system the two runs would be the same case twice and prove nothing.
  if (other.path().empty()) GTEST_SKIP() << "no second file system here to link the game's folders to";
  std::vector<std::vector<std::string>> traces;
  for (const Path& elsewhere : {d / "same-disk", other.path() / "other-disk"}) {
    SCOPED_TRACE(elsewhere.native());
    // The number of traces gathered so far names the folder, so the runs use install-0 and
    // install-1 and share nothing.
    const Path root = d / ("install-" + std::to_string(traces.size()));
    InstallStore store = linked_install(root, elsewhere);
    auto staged = prepare_staging(store);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(write_game_file(*staged, "packs/new.pack", "new"));
    ASSERT_TRUE(write_game_file(*staged, "packs/old.pack", "replaced"));
    StagedBuild build = stage_build(root, 12, "twelve");
    // An unusual mode: a rename keeps it without effort, but a copy to another file system has to
    // set it, and the umask default would not give 0751.
    ASSERT_EQ(::chmod((root / "staging" / "12" / "bin" / "game").c_str(), 0751), 0);
    // A relative link is meaningful only if it is copied as a link. Following it would leave a
    // second copy of the game in its place.
    fs::create_symlink("game", root / "staging" / "12" / "bin" / "start");
    // Set after staging is finished, so the trace holds the steps of the commit alone and the two
    // runs can be compared.
    auto hook = FaultHook::recorder();
    store.set_hook(hook);
    auto committed = commit(store, std::move(build), std::move(*staged), {});
    ASSERT_TRUE(committed) << committed.error().text();
    traces.push_back(hook->trace());

    EXPECT_EQ(store.state().current_build, 12u);
    EXPECT_EQ(store.state().previous_build, 11u);
    EXPECT_EQ(on_disk(root), store.state());
    const Path placed = elsewhere / "client" / "12";
    // The four entries are .complete, bin, bin/game and bin/start.
    EXPECT_EQ(tree(placed).size(), 4u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed / ".complete")));
    EXPECT_EQ(read_file(placed / "bin" / "game"), "twelve");
    EXPECT_EQ(test::file_mode(placed / "bin" / "game"), 0751u);
    EXPECT_TRUE(fs::is_symlink(placed / "bin" / "start"));
    EXPECT_EQ(fs::read_symlink(placed / "bin" / "start"), "game");
    EXPECT_FALSE(fs::exists(elsewhere / "client" / "10"));
    EXPECT_EQ(tree(elsewhere / "packs"), (std::vector<std::string>{"new.pack", "old.pack"}));
    EXPECT_EQ(read_file(elsewhere / "packs" / "old.pack"), "replaced");
    EXPECT_EQ(tree(root / "staging"), std::vector<std::string>{});
    for (const char* name : {"client", "packs"}) EXPECT_TRUE(fs::is_symlink(root / name)) << name;
  }
  // Equal traces mean that an interruption can strike at the same places in both cases, so the
  // recovery rules need no separate treatment for copies.
  EXPECT_EQ(traces[1], traces[0]);
}

// A copy to another file system that fails (the disk is full) leaves no part
// of the file behind; the commit stays pending, so the game does not start
// without it, and finishes once there is room.
TEST(Commit, AFailedCopyToAnotherFileSystemLeavesTheFilePending) {
  TempDir d;
  test::OtherFileSystemDir other(d.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system here to link the game's folders to";
  const Path root = d / "install";
  InstallStore store = linked_install(root, other.path());
  auto staged = prepare_staging(store);
  ASSERT_TRUE(staged);
  // 64 KiB against a limit of 16 KiB: the small state file still fits and the commit gets past its
  // switch, while the copy of the pack stops a quarter of the way.
  const std::string big(64 * 1024, 'p');
  ASSERT_TRUE(write_game_file(*staged, "packs/old.pack", big));
  auto committed = [&] {
    FileSizeLimit limit(16 * 1024);
    return commit(store, std::nullopt, std::move(*staged), {});
  }();
  ASSERT_FALSE(committed);
  // The error names the final place through the install folder, not the staged source, since that
  // is where room is missing.
  EXPECT_EQ(committed.error(), InstallError::disk_full(root / "packs" / "old.pack"));
  EXPECT_EQ(store.state().pending_files, std::vector<std::string>{"packs/old.pack"});
  // The folder is empty: the old pack was removed before the copy began, and the partial new one
  // was removed when it failed. The staged file is now the sole copy, so it has to stay until the
  // placement succeeds.
  EXPECT_EQ(tree(other.path() / "packs"), std::vector<std::string>{});

  // The limit ended with the lambda above, so the same pending entry can now be placed in full.
  ASSERT_TRUE(finish_commit(store));
  EXPECT_EQ(read_file(other.path() / "packs" / "old.pack"), big);
  EXPECT_TRUE(store.state().pending_files.empty());
}

// A commit and its placement after every interruption, on a real exFAT disk
// (as external disks and SD cards are): "client", "packs" and "music" are
// links to folders there. Such a disk refuses many names a temporary could
// take, so every name written there must be a final one or a ".tmp" build
// folder, and a placement cut short must be finished by the next opening.
TEST(Commit, GameFoldersOnAnExfatDiskAreCommittedAndFinishedAfterAnInterruption) {
  test::FuseDisk disk;
  OV_SKIP_WITHOUT_DISK(disk);
  TempDir d;
  // Each call builds a separate install with its own folder on the shared disk. The store from
  // linked_install is dropped, and the callers open the install again.
  auto install_on_disk = [&](const std::string& name) {
    const Path root = d / name;
    const Path there = disk.path() / name;
    linked_install(root, there);
    fs::create_directories(there / "music");
    fs::remove_all(root / "music");
    fs::create_directory_symlink(there / "music", root / "music");
    write_file(root / "music" / "theme.ogg", "old theme");
    return std::pair{root, there};
  };
  // The whole update as one function, so that the recorded run and each interrupted run do exactly
  // the same work and step k means the same moment in all of them.
  auto release_12 = [](InstallStore& store) -> InstallResult {
    auto staged = prepare_staging(store);
    if (!staged) return ov::unexpected(staged.error());
    for (const auto& [rel, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"music/theme.ogg", "new theme"}, {"packs/new.pack", "new"}, {"packs/old.pack", "replaced"}})
      if (auto r = write_game_file(*staged, rel, bytes); !r) return r;
    return commit(store, stage_build(store.root(), 12, "twelve"), std::move(*staged),
                  [](StateFields& f) { f.asset_version = 2; });
  };
  // Build 10 is absent because the commit retires it. No temporary name appears in the list, so
  // comparing against it also detects leftovers.
  const std::vector<std::string> placed = {"client/",
                                           "client/11/",
                                           "client/11/.complete",
                                           "client/11/bin/",
                                           "client/11/bin/game",
                                           "client/12/",
                                           "client/12/.complete",
                                           "client/12/bin/",
                                           "client/12/bin/game",
                                           "music/",
                                           "music/theme.ogg",
                                           "packs/",
                                           "packs/new.pack",
                                           "packs/old.pack"};

  const auto [root, whole_disk] = install_on_disk("whole");
  InstallStore store = open_ok(root);
  // This uninterrupted run provides both the list of steps to cut at and the end result that each
  // interrupted run must reach.
  auto hook = FaultHook::recorder();
  store.set_hook(hook);
  auto committed = release_12(store);
  ASSERT_TRUE(committed) << committed.error().text();
  const std::vector<std::string> trace = hook->trace();
  EXPECT_EQ(store.state().current_build, 12u);
  EXPECT_TRUE(store.state().pending_files.empty());
  EXPECT_EQ(tree(whole_disk), placed);
  EXPECT_EQ(read_file(whole_disk / "packs" / "old.pack"), "replaced");
  EXPECT_EQ(read_file(whole_disk / "music" / "theme.ogg"), "new theme");
  // Every file on the disk by its path there, and the state.
  auto on_the_disk = [](const Path& root, const Path& disk_dir) {
    std::map<std::string, std::string> files;
    for (const auto& rel : tree(disk_dir))
      if (!rel.ends_with("/")) files[rel] = read_file(disk_dir / rel);
    // The state is compared by its fields next to the files, so a reopening that placed everything
    // but lost, say, the asset version would still be noticed.
    return std::pair{files, on_disk(root).fields()};
  };
  const auto want = on_the_disk(root, whole_disk);

  // Ended at every step from the switch on, and once in the middle of the
  // first file's copy (the old file gone, half of the new one written).
  const auto switched = std::find(trace.begin(), trace.end(), "commit.switched");
  ASSERT_NE(switched, trace.end());
  struct Cut {
    std::size_t step;
    bool half_copied;
  };
  // The half-copied case uses the step of the switch itself: at that point no file has been placed
  // yet, so the test can imitate a copy cut short by writing the partial file by hand.
  std::vector<Cut> cuts = {{static_cast<std::size_t>(switched - trace.begin()), true}};
  for (auto k = static_cast<std::size_t>(switched - trace.begin()); k < trace.size(); ++k) cuts.push_back({k, false});
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("ended at step " + std::to_string(cut.step) + " (" + trace[cut.step] + ")" +
                 (cut.half_copied ? " in the first copy" : ""));
    // A name for each cut, with a suffix for the half-copied one, because that shares its step
    // number with the next cut.
    const auto [cut_root, cut_disk] =
        install_on_disk("cut-" + std::to_string(cut.step) + (cut.half_copied ? "-half" : ""));
    // Named in the capture: clang 14 cannot capture a structured binding.
    ASSERT_TRUE(test::crash_at_step(cut.step, [&, &cut_root = cut_root](std::shared_ptr<StepHook> h) {
      InstallStore s = open_ok(cut_root);
      // Set after the opening, as in the recorded run; otherwise the steps would be counted from a
      // different start and the cut would fall elsewhere.
      s.set_hook(std::move(h));
      (void)release_12(s);
    }));
    // Six of the nine bytes of the new theme. The staged file still exists, so the reopening must
    // replace this fragment and not take the file for already placed.
    if (cut.half_copied) write_file(cut_disk / "music" / "theme.ogg", "new th");
    test::expect_reopens_cleanly(cut_root, std::nullopt);
    EXPECT_EQ(tree(cut_disk), placed);
    // The contents are compared as well as the names, since a fragment would have the right name.
    EXPECT_EQ(on_the_disk(cut_root, cut_disk), want);
    // Stops at the first cut that fails, as the following ones would mostly repeat the same
    // report.
    if (HasFailure()) return;
  }
}

// fusefat empties a folder it renames: a build moved into a "client" there
// would be switched to with nothing in it. The commit finds the build gone
// before its switch and fails, and the build in use stays.
TEST(Commit, ABuildThatADiskLosesInTheMoveFailsTheCommitBeforeTheSwitch) {
  test::FuseDisk disk(test::DiskKind::Fat);
  OV_SKIP_WITHOUT_DISK(disk);
  TempDir d;
  const Path root = d / "data";
  InstallStore store = linked_install(root, disk.path());
  auto committed = commit(store, stage_build(root, 12, "twelve"), std::nullopt, {});
  ASSERT_FALSE(committed);
  // The marker is looked for again at the final place after the move. A check in staging alone
  // would have passed, and the state would have named an empty build.
  EXPECT_EQ(committed.error(), InstallError::build_incomplete(12));
  EXPECT_EQ(store.state().current_build, 11u);
  EXPECT_EQ(on_disk(root).current_build, 11u);
  EXPECT_EQ(read_file(disk.path() / "client" / "11" / "bin" / "game"), "eleven");
}

// A player's file or link at the name a build's copy takes beside its place
// in a "client" on another disk is not the store's: the commit keeps it and
// refuses before it places anything, naming the path, and the build in use
// stays. exFAT holds no links, so the link lies on another file system.
TEST(Commit, APlayersFileAtABuildsTemporaryNameStaysAndTheCommitRefuses) {
  test::FuseDisk disk;
  OV_SKIP_WITHOUT_DISK(disk);
  TempDir d;
  test::OtherFileSystemDir other(d.path());
  write_file(d / "notes", "kept elsewhere");
  struct Case {
    const char* name;
    Path elsewhere;
    std::function<void(const Path& at)> make;
    std::function<void(const Path& at)> check;
  };
  const Case cases[] = {
      {"a file on exFAT", disk.path(), [](const Path& at) { write_file(at, "the player's notes"); },
       [](const Path& at) { EXPECT_EQ(read_file(at), "the player's notes"); }},
      {"a link", other.path(), [&](const Path& at) { fs::create_symlink(d / "notes", at); },
       [&](const Path& at) {
         EXPECT_TRUE(fs::is_symlink(at));
         // Reading the target as well shows that nothing was written through the link, which would
         // leave the link itself looking untouched.
         EXPECT_EQ(read_file(d / "notes"), "kept elsewhere");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.elsewhere.empty()) continue;  // no second file system here
    const Path root = d / c.name;
    const Path there = c.elsewhere / "install";
    InstallStore store = linked_install(root, there);
    // Through the client link this is the name the copy of build 12 would take. It is spelled
    // through the install folder because the error is expected to name the path that way.
    const Path at = root / "client" / "12.tmp";
    c.make(at);
    auto staged = prepare_staging(store);
    ASSERT_TRUE(staged);
    // A single file is staged along with the build, so that the checks below can show that it was
    // not placed ahead of the refusal.
    ASSERT_TRUE(write_game_file(*staged, "packs/new.pack", "new"));
    auto committed = commit(store, stage_build(root, 12, "twelve"), std::move(*staged), {});
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), InstallError::in_the_way(at));
    c.check(at);
    EXPECT_EQ(store.state().current_build, 11u);
    EXPECT_EQ(on_disk(root).current_build, 11u);
    // Nothing pending means that the refusal came before the switch, and a later opening has no
    // half-done commit to finish.
    EXPECT_TRUE(store.state().pending_files.empty());
    EXPECT_FALSE(fs::exists(there / "client" / "12"));
    EXPECT_FALSE(fs::exists(there / "packs" / "new.pack"));
    EXPECT_EQ(read_file(there / "client" / "11" / "bin" / "game"), "eleven");
  }
}

// What a crash in the move of a build into a linked "client" leaves, a folder
// named after the build with ".tmp", goes at the next opening; a file of
// that name is not the store's and stays. Files in "packs", "music" and
// "config" stay whatever their names, with a pending entry beside them or
// not: none is a leftover by the form of its name, as any may be a game file
// or the player's own.
TEST(OpenInstall, OnlyABuildsTemporaryFolderGoesAndEveryFileOfTheGamesFoldersStays) {
  TempDir d;
  const Path root = d.path();
  open_ok(root);
  make_build(root, 11, {{"bin/game", "eleven"}});
  // A folder named with a canonical build number and .tmp is what the store makes itself, so this
  // one goes. 012.tmp has a leading zero and 13.tmp is a file, so neither matches.
  write_file(root / "client" / "12.tmp" / "bin" / "game", "half");
  write_file(root / "client" / "012.tmp", "someone's");
  write_file(root / "client" / "13.tmp", "the player's notes");
  write_file(root / "staging" / "files" / "packs" / "a.pack", "a");
  const std::vector<std::string> kept = {"config/mods/keys:tmp", "config/endpoints.conf:tmp", "music/album/b.ogg.tmp",
                                         "music/setlist:tmp",    "packs/a.pack.tmp",          "packs/a.pack:tmp",
                                         "packs/lost.pack:tmp",  "packs/readme:tmp"};
  for (const auto& rel : kept) write_file(root / rel, "the player's");
  // a.pack is staged and can be placed, lost.pack is nowhere. The opening thus both finishes and
  // gives up on an entry, and the lookalike names beside each of them must survive either way.
  write_file(root / "state.json",
             R"({"schema":1,"current_build":11,"pending_files":["packs/a.pack","packs/lost.pack"]})");

  InstallStore store = open_ok(root);
  EXPECT_EQ(store.recovery(), (InstallRecovery{InstallRecovery::Kind::AssetsIncomplete, 0}));
  // 12.tmp is gone together with its content, while both files remain.
  EXPECT_EQ(tree(root / "client"),
            (std::vector<std::string>{"012.tmp", "11/", "11/.complete", "11/bin/", "11/bin/game", "13.tmp"}));
  EXPECT_EQ(read_file(root / "client" / "13.tmp"), "the player's notes");
  EXPECT_EQ(read_file(root / "packs" / "a.pack"), "a");
  for (const auto& rel : kept) EXPECT_EQ(read_file(root / rel), "the player's") << rel;

  // An offline start opens the install the same way once more.
  open_ok(root);
  for (const auto& rel : kept) EXPECT_EQ(read_file(root / rel), "the player's") << rel;
}

// A release may list "music/a.ogg" and "music/a.ogg.tmp" both: finishing the
// first, at the opening or through a commit across file systems, never
// touches the second, and the install stays complete.
TEST(OpenInstall, AGameFileNamedLikeAPendingFileWithTmpStays) {
  TempDir d;
  const Path root = d.path();
  open_ok(root);
  write_file(root / "music" / "a.ogg.tmp", "a game file");
  write_file(root / "staging" / "files" / "music" / "a.ogg", "a");
  // The pending entry and the existing file differ by .tmp alone, so a placement that used a
  // temporary sibling would overwrite the other file.
  write_file(root / "state.json", R"({"schema":1,"asset_version":3,"pending_files":["music/a.ogg"]})");

  InstallStore store = open_ok(root);
  EXPECT_EQ(store.recovery(), std::nullopt);
  // The version staying at 3 shows that the install was not marked as incomplete.
  EXPECT_EQ(store.state().asset_version, 3u);
  EXPECT_EQ(tree(root / "music"), (std::vector<std::string>{"a.ogg", "a.ogg.tmp"}));
  EXPECT_EQ(read_file(root / "music" / "a.ogg.tmp"), "a game file");

  test::OtherFileSystemDir other(d.path());
  // The checks above have run by now; the skip concerns the half that needs a copy between file
  // systems.
  if (other.path().empty()) GTEST_SKIP() << "no second file system here to link the game's folders to";
  const Path linked = d / "install";
  InstallStore across = linked_install(linked, other.path());
  fs::create_directories(other.path() / "music");
  fs::remove_all(linked / "music");
  fs::create_directory_symlink(other.path() / "music", linked / "music");
  write_file(linked / "music" / "a.ogg.tmp", "a game file");
  auto staged = prepare_staging(across);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_game_file(*staged, "music/a.ogg", "a"));
  auto committed = commit(across, std::nullopt, std::move(*staged), {});
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(tree(other.path() / "music"), (std::vector<std::string>{"a.ogg", "a.ogg.tmp"}));
  EXPECT_EQ(read_file(other.path() / "music" / "a.ogg.tmp"), "a game file");
}

// A link at one of the game's folders that leads to no folder (a disk not
// mounted yet, a link to a file) is the player's set-up: it stays, nothing is
// made at or behind it, and the opening fails naming the folder, until the
// player mends it.
TEST(OpenInstall, LinksAtTheGamesFoldersThatLeadToNoFolderFailTheOpeningAndStay) {
  struct Case {
    const char* name;
    std::function<void(const Path& target)> plant;
    int error;
  };
  // The expected error follows from what lies behind the link: something that is not a folder
  // gives ENOTDIR, and a target that does not exist gives ENOENT.
  const Case cases[] = {
      {"a link to a file", [](const Path& target) { write_file(target, "keep"); }, ENOTDIR},
      {"a link to a disk not mounted", [](const Path&) {}, ENOENT},
      {"a link to a FIFO", [](const Path& target) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"client", "packs", "music", "config"}) {
      SCOPED_TRACE(name);
      // A new install for each folder, so that one bad link at a time is responsible for the
      // failure.
      TempDir d;
      const Path root = d / "ovclient";
      const Path mount_point = d / "disk";
      const Path target = mount_point / name;
      open_ok(root);
      // The parent of the target exists but the target does not, like an empty mount point. An
      // opening that created folders through the link would succeed here and fill the wrong disk.
      fs::create_directories(mount_point);
      c.plant(target);
      // For the unmounted case this records that nothing is there. Comparing the type afterwards
      // then shows that the opening did not create the target.
      const fs::file_status before = fs::symlink_status(target);
      fs::remove_all(root / name);
      fs::create_symlink(target, root / name);

      auto opened = open_install(root);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), InstallError::io_error("create", root / name, IoError::from_errno(c.error)));
      // The path has to be in the text too, since that is what tells the player which link to
      // mend.
      EXPECT_NE(opened.error().text().find(path_text(root / name)), std::string::npos) << opened.error().text();
      EXPECT_TRUE(fs::is_symlink(root / name));
      EXPECT_EQ(fs::read_symlink(root / name), target);
      EXPECT_EQ(fs::symlink_status(target).type(), before.type());
      if (fs::is_regular_file(before)) {
        EXPECT_EQ(read_file(target), "keep");
      }

      // Once the disk is there, the link is the folder.
      fs::remove(target);
      fs::create_directories(target);
      open_ok(root);
      EXPECT_TRUE(fs::is_symlink(root / name));
    }
  }
}

void link_to_fifo(const Path& p) {
  // For a file directly in the install folder this is one level above the install, so the FIFO
  // lies outside of it and is reachable through the link alone.
  const Path fifo = p.parent_path().parent_path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, p);
}

// Special files where the opening reads the install's own files: none of them
// may stall it, and each is handled as a damaged file.
TEST(OpenInstall, SpecialFilesAtTheFilesItReadsDoNotStallIt) {
  struct Case {
    const char* name;
    std::function<void(const Path&)> plant;
  };
  const Case cases[] = {
      {"state.json", [](const Path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"sequence", [](const Path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // A link to a FIFO elsewhere: the link is not followed at all.
      {"state.json", [](const Path& p) { link_to_fifo(p); }},
      {"sequence", [](const Path& p) { link_to_fifo(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Path root = d / "ovclient";
    {
      // The block ends the first store before the special file is planted. Both state.json and the
      // sequence file hold 4 by then.
      InstallStore first = open_ok(root);
      StateFields f = first.state().fields();
      f.last_sequence = 4;
      ASSERT_TRUE(save_state(first, f, {}, {}));
      ASSERT_TRUE(write_sequence_floor(first));
    }
    fs::remove(root / c.name);
    c.plant(root / c.name);
    // Opening a FIFO for reading normally waits for a writer. Running it on a thread of its own
    // lets the test notice the wait instead of hanging with it.
    auto opening = std::async(std::launch::async, [&] { return open_install(root); });
    if (opening.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the opening waits on the special file";
      // Gives a waiting reader its end of file, so the test itself ends.
      (void)open_fd((root / c.name).c_str(), O_WRONLY | O_NONBLOCK);
    }
    auto opened = opening.get();
    ASSERT_TRUE(opened) << opened.error().text();
    const bool state_damaged = std::string_view(c.name) == "state.json";
    // Only a damaged state is reported as a recovery; a damaged sequence file is simply replaced
    // from the state.
    EXPECT_EQ(opened->recovery().has_value(), state_damaged);
    // The value 4 survives either loss, since the two files back each other up: the sequence file
    // restores a rebuilt state, and the state restores the sequence file.
    EXPECT_EQ(opened->state().last_sequence, 4u);
    // What the opening rewrote is a regular file again; nothing waits at the name.
    auto st = fs::symlink_status(root / c.name);
    EXPECT_TRUE(!fs::exists(st) || fs::is_regular_file(st));
  }
}

// ---------------------------------------------------------------------------
// Staged single files

TEST(PathRules, SafeAndDataPaths) {
  // The second rule is narrower than the first. Both refuse empty parts, dots, a leading or
  // trailing slash, backslash, colon and zero bytes. The data rule also wants packs, music or
  // config in front, spelled exactly, with something below it, so client/1/x passes the first rule
  // and fails the second.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      // path, safe, data
      {"a b/c", true, false},        {"a\tb", true, false},
      {"packs/x", true, true},       {"config/endpoints.conf", true, true},
      {"music/a/b.ogg", true, true}, {"", false, false},
      {"a/", false, false},          {"a//b", false, false},
      {"/a", false, false},          {"a\\b", false, false},
      {"c:d", false, false},         {"./a", false, false},
      {"a/..", false, false},        {std::string("a\0b", 3), false, false},
      {"packs", true, false},        {"Packs/x", true, false},
      {"client/1/x", true, false},   {"packs/", false, false},
  };
  for (const auto& [path, safe, data] : cases) {
    auto s = check_safe_path(path);
    auto dp = check_data_path(path);
    EXPECT_EQ(s.has_value(), safe) << path;
    EXPECT_EQ(dp.has_value(), data) << path;
    if (!dp) {
      // The error carries the path as it was given and not the offending part.
      EXPECT_EQ(dp.error(), InstallError::unsafe_path(path)) << path;
    }
  }
}

TEST(Staging, RecordsPathsAndRefusesWhatDoesNotBelong) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 3, {{"bin/game", "3"}});
  write_file(root / "state.json", R"({"schema":1,"current_build":3})");
  InstallStore store = open_ok(root);
  auto st = prepare_staging(store);
  ASSERT_TRUE(st);
  StagedFiles& s = *st;

  auto p1 = resolve_game_path(s, "packs/a.pack");
  // Asking twice gives the same path and one record, so a caller may resolve a path again, for
  // example to retry a download.
  auto p2 = resolve_game_path(s, "packs/a.pack");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, staging_files_dir(root) / "packs/a.pack");
  EXPECT_EQ(s.staged(), (std::set<std::string>{"packs/a.pack"}));

  // A removal of a staged path changes nothing; a path staged after its
  // removal is no longer removed.
  ASSERT_TRUE(stage_removal(s, "packs/a.pack"));
  ASSERT_TRUE(stage_removal(s, "music/b.ogg"));
  EXPECT_EQ(s.removals(), (std::set<std::string>{"music/b.ogg"}));
  ASSERT_TRUE(write_game_file(s, "music/b.ogg", "b"));
  EXPECT_TRUE(s.removals().empty());

  // A file in the staging folder stands where a folder is needed; the check applies there just as
  // it does in the install.
  write_file(staging_files_dir(root) / "config/blocker", "file");
  auto blocked = resolve_game_path(s, "config/blocker/x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), InstallError::in_the_way(staging_files_dir(root) / "config/blocker"));
  // Files of a build are not reachable by this way, even in the build in use; open_for_mending is
  // the one that admits them, with its own checks.
  EXPECT_EQ(resolve_game_path(s, "client/3/bin/game").error(), InstallError::unsafe_path("client/3/bin/game"));
  EXPECT_EQ(stage_removal(s, "packs").error(), InstallError::unsafe_path("packs"));

  auto mended = open_for_mending(s, 3, "bin/game");
  ASSERT_TRUE(mended);
  // The caller names the file relative to the build, but it is recorded with client/3 in front,
  // which is the form the pending list of the state file accepts.
  EXPECT_EQ(*mended, staging_files_dir(root) / "client/3/bin/game");
  EXPECT_TRUE(s.staged().contains("client/3/bin/game"));
  const auto other = InstallError::invalid_update("only the build in use is mended file by file");
  EXPECT_EQ(open_for_mending(s, 4, "bin/game").error(), other);
  // The marker declares a build complete, so it may not be staged like an ordinary file of the
  // build.
  EXPECT_EQ(open_for_mending(s, 3, ".complete").error(), InstallError::unsafe_path(".complete"));
  EXPECT_EQ(open_for_mending(s, 3, "../x").error(), InstallError::unsafe_path("../x"));

  // Without a current build there is nothing to mend, so build 3 is refused here although the
  // store above accepts it.
  StagedFiles no_build(staging_files_dir(root), std::nullopt);
  EXPECT_EQ(open_for_mending(no_build, 3, "bin/game").error(), other);
  (void)std::move(no_build);
}

TEST(Staging, MendedClientFileIsCommittedIntoTheBuildInUse) {
  TempDir d;
  const Path root = d.path();
  make_build(root, 3, {{"bin/game", "damaged"}, {"lib/a.so", "a"}});
  write_file(root / "state.json", R"({"schema":1,"current_build":3})");
  InstallStore store = open_ok(root);
  auto s = prepare_staging(store);
  ASSERT_TRUE(s);
  // Mending returns the path to write to and leaves the writing to the caller. The commit then
  // moves the file into the existing build folder without a new build number, so lib/a.so beside
  // it is left alone.
  auto p = open_for_mending(*s, 3, "bin/game");
  ASSERT_TRUE(p);
  write_file(*p, "mended");
  ASSERT_TRUE(commit(store, std::nullopt, std::move(*s), {}));
  EXPECT_EQ(read_file(root / "client/3/bin/game"), "mended");
  EXPECT_EQ(read_file(root / "client/3/lib/a.so"), "a");
}

TEST(Staging, PrepareFinishesAPendingCommitFirstAndDropRemovesTheFolder) {
  TempDir d;
  const Path root = d.path();
  InstallStore store = open_ok(root);
  write_file(root / "staging/files/packs/a.pack", "a");
  write_file(root / "staging/files/packs/stray", "not pending");
  // Sets up an interrupted commit by hand: the switch is recorded with its pending list, and the
  // file still waits in staging.
  ASSERT_TRUE(save_state(store, store.state().fields(), {"packs/a.pack"}, {}));
  {
    // Preparing empties the staging folder, so the pending file has to be placed first or it would
    // be lost. The stray file is not listed and is discarded.
    auto s = prepare_staging(store);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_file(root / "packs/a.pack"), "a");
    EXPECT_TRUE(store.state().pending_files.empty());
    EXPECT_TRUE(tree(staging_files_dir(root)).empty());
    ASSERT_TRUE(write_game_file(*s, "packs/b.pack", "b"));
  }
  // The staged files went out of scope without a commit, and their folder went with them, b.pack
  // included.
  EXPECT_FALSE(fs::exists(staging_files_dir(root)));
}

TEST(Staging, WriteFileFromCopiesTheReaderAndReportsItsFailure) {
  TempDir d;
  // The folder sub does not exist; the write creates it, unlike write_atomic_synced, which fails
  // on a missing folder.
  const Path p = d / "sub" / "f";
  std::string big(20000, 'x');
  std::size_t pos = 0;
  std::vector<std::size_t> asked;
  auto r = write_file_from(p, [&](char* buf, std::size_t cap) -> ov::expected<std::size_t, IoError> {
    asked.push_back(cap);
    // The 20000 bytes are handed over as 8192, 8192 and 3616. The next call finds nothing left and
    // returns 0, which is the end of the data.
    const std::size_t n = std::min(cap, big.size() - pos);
    std::memcpy(buf, big.data() + pos, n);
    pos += n;
    return n;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(p), big);
  EXPECT_EQ(asked.front(), 8192u);
  // A reader's error is passed on with its errno and the path of the target, so a caller cannot
  // tell it from a failed write.
  auto failing = write_file_from(p, [](char*, std::size_t) -> ov::expected<std::size_t, IoError> {
    return ov::unexpected(IoError::from_errno(EIO));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), InstallError::io_error("write", p, IoError::from_errno(EIO)));
}

TEST(StoreFiles, RemovePathAndCreateEmptyFolder) {
  TempDir d;
  write_file(d / "dir/a/b", "x");
  write_file(d / "target", "t");
  fs::create_symlink(d / "target", d / "link");
  EXPECT_TRUE(remove_path(d / "missing"));
  // The link is removed and its target stays; remove_path also succeeds on a path that does not
  // exist, so a cleanup can be repeated.
  EXPECT_TRUE(remove_path(d / "link"));
  EXPECT_TRUE(fs::exists(d / "target"));
  EXPECT_TRUE(remove_path(d / "dir"));
  EXPECT_FALSE(fs::exists(d / "dir"));
  write_file(d / "f/old", "o");
  // A folder that already exists is emptied, not accepted as it is.
  EXPECT_TRUE(create_empty_folder(d / "f"));
  EXPECT_TRUE(fs::is_directory(d / "f") && fs::is_empty(d / "f"));
  EXPECT_EQ(tmp_sibling("/a/state.json"), Path("/a/state.json.tmp"));
  EXPECT_EQ(build_dir("/r", 12), Path("/r/client/12"));
}

TEST(StoreFiles, ProbeWritableLeavesNothing) {
  TempDir d;
  EXPECT_TRUE(probe_writable(d.path()));
  EXPECT_FALSE(fs::exists(d / ".write-probe"));
  // The error names the folder that was probed and not the probe file, whose name would mean
  // nothing to the user.
  auto gone = probe_writable(d / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), InstallError::io_error("write to", d / "missing", IoError::from_errno(ENOENT)));
}

TEST(StoreFiles, CheckRootNoticesAVanishedFolder) {
  TempDir d;
  const Path root = d / "ovclient";
  InstallStore store = open_ok(root);
  // The store is still open and holds its state in memory. Each entry point has to look at the
  // disk again; otherwise it would recreate parts of an install that has gone, or report a plain
  // missing file.
  fs::remove_all(root);
  EXPECT_EQ(check_root(store).error(), InstallError::folder_gone(root));
  EXPECT_EQ(commit(store, std::nullopt, std::nullopt, {}).error(), InstallError::folder_gone(root));
  EXPECT_EQ(prepare_staging(store).error(), InstallError::folder_gone(root));
}

TEST(StoreFiles, ReadTextFileRefusesInvalidUtf8) {
  TempDir d;
  write_file(d / "ok", "ç\n");
  // 0xc3 opens a two-byte character whose second byte is missing, so the text is cut in the middle
  // of a character.
  write_file(d / "bad", "\xc3");
  EXPECT_EQ(read_text_file(d / "ok").value(), "ç\n");
  EXPECT_EQ(read_text_file(d / "bad").error().text(), "stream did not contain valid UTF-8");
  // A failed system call keeps its errno, while bad content is told by its message.
  EXPECT_EQ(read_text_file(d / "missing").error().code, ENOENT);
}

TEST(LauncherSettings, SetKeepsKeysSortedAndReplaces) {
  json::Value s = json::Value{json::Object{}};
  set_setting(s, "moved_host", json::Value::of_string("https://b/"));
  set_setting(s, "art", json::Value::of_string("abc"));
  // The second value for the same key replaces the first and does not add a duplicate.
  set_setting(s, "moved_host", json::Value::of_string("https://c/"));
  EXPECT_EQ(s, parse_json(R"({"art":"abc","moved_host":"https://c/"})"));
  ASSERT_NE(setting(s, "art"), nullptr);
  remove_setting(s, "art");
  EXPECT_EQ(setting(s, "art"), nullptr);
  // Settings that are not an object are allowed in a state file, so both functions must cope: a
  // lookup finds nothing, and setting a key replaces the whole value with a new object.
  json::Value not_object = parse_json("[1]");
  EXPECT_EQ(setting(not_object, "art"), nullptr);
  set_setting(not_object, "x", json::Value{true});
  EXPECT_EQ(not_object, parse_json(R"({"x":true})"));
}

}  // namespace
}  // namespace ov
