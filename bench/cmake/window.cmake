# The window's first frame, idle CPU and memory on a private X server, of
# "launcher --state ready" (of the window's own preview program when the
# launcher is not part of the build).
add_executable(window_bench ${CMAKE_CURRENT_SOURCE_DIR}/window_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/xvfb_fixture.cpp)
target_include_directories(window_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
endif()
target_link_libraries(window_bench PRIVATE ov_window PkgConfig::X11 fmt::fmt)
if(TARGET launcher)
  set(_ov_window_program launcher)
else()
  set(_ov_window_program window_preview)
endif()
target_compile_definitions(window_bench PRIVATE OV_WINDOW_PROGRAM="$<TARGET_FILE:${_ov_window_program}>")
add_dependencies(window_bench ${_ov_window_program})
