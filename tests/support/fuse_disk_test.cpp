// The test disk's own promise: what it reports of a disk after unmounting it
// is what the driver left there, however late the driver writes it back.
#include "fuse_disk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "bounded_wait.h"
#include "launch/process.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// fusefat writes its allocation table to the device when a file is flushed
// and again when it ends: a folder removed after the last flush still holds
// its cluster on the device until the driver, which umount does not wait
// for, has ended. Stopped across the unmount, the driver writes that back
// only once a helper lets it go on a second later; a count read before then
// finds the removed folder's cluster lost.
TEST(FuseDisk, LostClustersAreCountedOnceTheDriverHasWrittenTheDiskBack) {
  FuseDisk disk(DiskKind::Fat);
  OV_SKIP_WITHOUT_DISK(disk);
  const fs::path folder = disk.path() / "gone";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto written = write_new_file(folder / "flushed", "", Flush::No);
  ASSERT_TRUE(written) << written.error().text();
  fs::remove_all(folder);

  const pid_t driver = disk.driver_pid();
  ASSERT_GT(driver, 0);
  ASSERT_EQ(::kill(driver, SIGSTOP), 0);
  ProcessCommand resume;
  resume.program = "/bin/sh";
  resume.args = {"-c", R"(sleep 1; exec kill -CONT "$0")", std::to_string(driver)};
  resume.null_stdio = true;
  auto helper = spawn_command(resume);
  if (!helper) (void)::kill(driver, SIGCONT);
  ASSERT_TRUE(helper) << helper.error().text();

  auto lost = disk.unmount_and_count_lost_clusters();
  auto resumed = wait_for_child(*helper, "the helper that lets the driver go on", 30s);
  // Whatever happened, the driver is never left stopped.
  (void)::kill(driver, SIGCONT);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(*lost, 0u);
}

}  // namespace
}  // namespace ov::test
