ov_test(panel_test SOURCES panel_test.cpp LIBS ov_fetch ov_test_net LABELS fetch TIMEOUT 120)
