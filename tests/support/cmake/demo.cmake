# The demo release's content, and the program that serves it for tools/demo.
add_library(ov_test_demo STATIC ${CMAKE_CURRENT_LIST_DIR}/../demo_content.cpp)
target_include_directories(ov_test_demo PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ov_test_demo PUBLIC ov_test_update PRIVATE PNG::PNG fmt::fmt)
target_link_libraries(ov_demo_release PRIVATE ov_test_demo)
if(TARGET launcher)
  # The launcher of the same build tree is the one the demo release serves
  # unless another file is named.
  target_compile_definitions(ov_demo_release PRIVATE OV_DEMO_DEFAULT_LAUNCHER="$<TARGET_FILE:launcher>")
endif()
