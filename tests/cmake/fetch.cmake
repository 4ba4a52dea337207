ov_test(panel_test SOURCES panel_test.cpp LIBS ov_fetch ov_test_net LABELS fetch TIMEOUT 120)
ov_test(fetch_test SOURCES fetch_test.cpp LIBS ov_fetch ov_test_net ov_test_manifest ov_test_store LABELS fetch TIMEOUT 180)
