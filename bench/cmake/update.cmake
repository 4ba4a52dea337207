# First install and a 1 % update of a generated release over loopback HTTPS.
add_executable(update_bench ${CMAKE_CURRENT_SOURCE_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE ov_test_update)
