ov_test(planner_test SOURCES planner_test.cpp LIBS ov_test_update LABELS update)
ov_test(update_test SOURCES update_test.cpp LIBS ov_test_update LABELS update)
ov_test(update_crash_test SOURCES update_crash_test.cpp LIBS ov_test_update LABELS update)
