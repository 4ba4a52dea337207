ov_test(planner_test SOURCES planner_test.cpp LIBS ov_test_update LABELS update)
