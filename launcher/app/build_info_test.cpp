/*
 * Runs the report inside the test process, captures its stdout and compares the parsed JSON with
 * the environment each test sets up. The variables must be set before report() is called, because
 * they are read during that call. The other helpers look only at the parsed value.
 */
#include <gtest/gtest.h>

#include "app/cli.h"
#include "base/json.h"
#include "launch_fixture.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

json::Value report() {
  testing::internal::CaptureStdout();
  int status = run_build_info();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one compact line";
  // Stands for compact output as long as no reported value itself holds a colon followed by a
  // space.
  EXPECT_EQ(out.find(": "), std::string::npos);
  auto v = json::parse(out);
  EXPECT_TRUE(v.has_value()) << out;
  return v.value_or(json::Value{});
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : std::get<json::Object>(v.v)) out.push_back(k);
  return out;
}

const json::Value& at(const json::Value& v, std::string_view key) {
  for (const auto& [k, val] : std::get<json::Object>(v.v))
    if (k == key) return val;
  // Static, because the caller gets a reference that must outlive this call.
  static const json::Value none;
  ADD_FAILURE() << "no key " << key;
  return none;
}

TEST(BuildInfo, PlainExecutable) {
  // Unset for the test, so that values from the machine running it can't reach the report.
  test::ScopedEnv a("APPIMAGE", std::nullopt), d("APPDIR", std::nullopt);
  json::Value r = report();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"bootstrap_url", "key_set", "min_sequence", "pin", "public_keys",
                                               "runtime", "tester"}));
  const json::Value& rt = at(r, "runtime");
  EXPECT_EQ(keys(rt), (std::vector<std::string>{"appdir", "appimage", "launcher_file", "packaged"}));
  EXPECT_EQ(at(rt, "appdir"), json::Value{});
  EXPECT_EQ(at(rt, "appimage"), json::Value{});
  EXPECT_EQ(at(rt, "packaged"), json::Value{false});
  EXPECT_EQ(at(rt, "launcher_file"), json::Value::of_string(fs::canonical("/proc/self/exe").string()));
}

TEST(BuildInfo, InsideAnAppImage) {
  test::TempDir dir;
  test::write_file(dir / "Orvalis.AppImage", "img");
  const std::string appdir = fs::canonical("/proc/self/exe").parent_path().string();
  test::ScopedEnv a("APPIMAGE", (dir / "Orvalis.AppImage").string()), d("APPDIR", appdir);
  // Copied, not bound by reference: at() points into the temporary that report() returns, which is
  // gone after this statement.
  json::Value rt = at(report(), "runtime");
  EXPECT_EQ(at(rt, "appdir"), json::Value::of_string(appdir));
  EXPECT_EQ(at(rt, "appimage"), json::Value::of_string((dir / "Orvalis.AppImage").string()));
  EXPECT_EQ(at(rt, "launcher_file"), json::Value::of_string((dir / "Orvalis.AppImage").string()));
  EXPECT_EQ(at(rt, "packaged"), json::Value{true});

  // An AppImage that is gone: no launcher file, not packaged; bytes that are
  // not UTF-8 are shown replaced.
  test::ScopedEnv gone("APPIMAGE", (dir / "gone\xff").string());
  json::Value rt2 = at(report(), "runtime");
  EXPECT_EQ(at(rt2, "launcher_file"), json::Value{});
  EXPECT_EQ(at(rt2, "packaged"), json::Value{false});
  // The single byte ff comes out as the three bytes ef bf bd, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(at(rt2, "appimage"), json::Value::of_string((dir / "gone\xef\xbf\xbd").string()));
}

}  // namespace
}  // namespace ov
