add_library(ov_test_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../fault_hook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../install_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../crash_sweep.cpp)
target_include_directories(ov_test_store PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ov_test_store PUBLIC ov_store GTest::gtest)
