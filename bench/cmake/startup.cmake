# The launcher's start with an installed game on a private X server: first
# frame, the ready state against the local test release, idle memory.
add_executable(startup_bench ${CMAKE_CURRENT_SOURCE_DIR}/startup_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/xvfb_fixture.cpp)
target_include_directories(startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/support)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
endif()
target_link_libraries(startup_bench PRIVATE ov_launch PkgConfig::X11 fmt::fmt)
target_compile_definitions(startup_bench PRIVATE OV_LAUNCHER_PATH="$<TARGET_FILE:launcher>"
  OV_DEMO_RELEASE_PATH="$<TARGET_FILE:ov_demo_release>")
add_dependencies(startup_bench launcher ov_demo_release)
