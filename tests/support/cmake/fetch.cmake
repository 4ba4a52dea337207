# The local signed test release that tools/demo runs the host check against.
add_executable(ov_demo_release ${CMAKE_CURRENT_LIST_DIR}/../demo_release.cpp)
target_link_libraries(ov_demo_release PRIVATE ov_test_net ov_test_manifest ov_config ov_base)
set_target_properties(ov_demo_release PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
