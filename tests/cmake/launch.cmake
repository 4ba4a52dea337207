# Game launch, self-update, uninstall, the instance guard and the menu entry.
ov_test(launch_test
  SOURCES launch_test.cpp uninstall_test.cpp instance_test.cpp
  LIBS ov_launch ov_test_store
  LABELS launch TIMEOUT 120)
ov_test(selfupdate_test
  SOURCES selfupdate_test.cpp
  LIBS ov_launch ov_test_store ov_test_net
  LABELS launch TIMEOUT 120)
find_package(PNG REQUIRED)
ov_test(launcher_parts_test
  SOURCES menu_entry_test.cpp build_info_test.cpp
  LIBS ov_launcher_lib PNG::PNG
  LABELS launch TIMEOUT 60)
