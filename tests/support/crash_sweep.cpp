#include "crash_sweep.h"

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov::test {

std::optional<StateFile> read_state(const Path& root) {
  auto l = load_state(state_path(root));
  if (!l || l->kind != StateLoad::Kind::Loaded) return std::nullopt;
  return l->state;
}

InstallSnapshot take_snapshot(const Path& root) {
  auto s = read_state(root);
  return InstallSnapshot{game_files(root), s ? s->fields() : StateFields{}};
}

std::string describe(const InstallSnapshot& s) {
  std::string out;
  for (const auto& [k, v] : s.files) out += k + "=" + v + " ";
  StateFile f;
  static_cast<StateFields&>(f) = s.fields;
  auto text = serialize_state(f);
  return out + (text ? *text : "?");
}

void expect_reopens_cleanly(const Path& root, const std::optional<InstallSnapshot>& want) {
  auto reopened = open_install(root);
  ASSERT_TRUE(reopened) << reopened.error().text();
  const StateFile state = reopened->state();
  auto disk = read_state(root);
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, state) << "memory and disk differ";
  EXPECT_TRUE(state.pending_files.empty() && state.pending_removals.empty());
  EXPECT_EQ(reopened->recovery(), std::nullopt);

  const InstallSnapshot now = take_snapshot(root);
  if (want) {
    EXPECT_EQ(now, *want) << "got:  " << describe(now) << "\nwant: " << describe(*want);
  }

  for (const auto& e : tree(root)) {
    EXPECT_FALSE(e.ends_with(".tmp")) << e;
    EXPECT_FALSE(e.ends_with(".write-probe")) << e;
  }
  EXPECT_TRUE(tree(root / "staging").empty());

  const std::string seq = read_file(root / "sequence");
  if (state.last_sequence == 0) {
    EXPECT_TRUE(seq == "<missing>" || seq == "0\n") << seq;
  } else {
    EXPECT_EQ(seq, std::to_string(state.last_sequence) + "\n");
  }

  auto quiet = FaultHook::recorder();
  auto second = open_install(root, quiet);
  ASSERT_TRUE(second);
  EXPECT_TRUE(quiet->trace().empty()) << "the second opening reported " << quiet->trace().front();
  EXPECT_EQ(second->state(), state);
  EXPECT_EQ(take_snapshot(root), now);
}

bool crash_at_step(std::size_t k, const std::function<void(std::shared_ptr<StepHook>)>& op) {
  const ChildEnd end = run_in_child("ending the operation at step " + std::to_string(k), [&] {
    try {
      op(FaultHook::exit_at(k));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(3);  // the step was never reached
  });
  return end.exited && end.status == kCrashStatus;
}

}  // namespace ov::test
