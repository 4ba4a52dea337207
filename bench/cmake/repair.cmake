# A repair of an intact install of about 1 GiB against openssl over the same files.
add_executable(repair_bench ${CMAKE_CURRENT_SOURCE_DIR}/repair_bench.cpp)
target_link_libraries(repair_bench PRIVATE ov_engine ov_test_update)
