ov_test(store_test SOURCES store_test.cpp errors_test.cpp log_test.cpp LIBS ov_test_store LABELS store TIMEOUT 300)
ov_test(crash_test SOURCES crash_test.cpp LIBS ov_test_store LABELS "store;crash" TIMEOUT 600)
