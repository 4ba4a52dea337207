# The window's first frame, idle CPU and memory on a private X server.
add_executable(window_bench ${CMAKE_CURRENT_SOURCE_DIR}/window_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/xvfb_fixture.cpp)
target_include_directories(window_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
endif()
target_link_libraries(window_bench PRIVATE ov_window PkgConfig::X11 fmt::fmt)
target_compile_definitions(window_bench PRIVATE OV_WINDOW_PREVIEW="$<TARGET_FILE:window_preview>")
add_dependencies(window_bench window_preview)
