// Temporaries and probe files never write through a link planted at their
// name: the file behind the link keeps its bytes and the target ends up a
// regular file of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "launch/launch.h"
#include "launch/selfupdate.h"
#include "launch_fixture.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/state_file.h"

namespace ov {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

struct Planted {
  const char* link;    // where the link is planted, relative to the test folder
  const char* target;  // the file the operation writes (empty: a probe that leaves nothing)
  std::function<bool(InstallStore&, const Path& dir)> write;
};

TEST(TemporaryFiles, NoWriteGoesThroughAPlantedLink) {
  const Planted cases[] = {
      {"ovclient/state.json.tmp", "ovclient/state.json",
       [](InstallStore& s, const Path&) { return save_state(s, s.state().fields(), {}, {}).has_value(); }},
      {"ovclient/sequence.tmp", "ovclient/sequence",
       [](InstallStore& s, const Path&) {
         StateFields f = s.state().fields();
         f.last_sequence = 9;
         return save_state(s, f, {}, {}) && write_sequence_floor(s);
       }},
      {"ovclient/config/endpoints.conf.tmp", "ovclient/config/endpoints.conf",
       [](InstallStore& s, const Path&) {
         return write_data_file(s, endpoints_conf_path(s.root()), "host=a\n").has_value();
       }},
      {"ovclient/launcher-path.tmp", "ovclient/launcher-path",
       [](InstallStore& s, const Path&) { return write_launcher_path(s, "/opt/launcher").has_value(); }},
      {"ovclient/.write-probe", "", [](InstallStore& s, const Path&) { return open_install(s.root()).has_value(); }},
      {"ovclient/packs/.write-probe", "",
       [](InstallStore& s, const Path&) { return open_install(s.root()).has_value(); }},
      {"bin/launcher.update-state.tmp", "bin/launcher.update-state",
       [](InstallStore&, const Path& dir) {
         selfupdate::State state;
         state.failed = std::string(64, 'a');
         return write_update_state(state, dir / "bin" / "launcher").has_value();
       }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir d;
    auto store = open_install(d / "ovclient");
    ASSERT_TRUE(store);
    write_file(d / "bin" / "launcher", "#!/bin/sh\n");
    write_file(d / "outside", "precious");
    fs::create_symlink(d / "outside", d / c.link);

    EXPECT_TRUE(c.write(*store, d.path()));
    EXPECT_EQ(read_file(d / "outside"), "precious");
    if (*c.target) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / c.target)));
    }
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d / c.link)));
  }
}

}  // namespace
}  // namespace ov
