# A private X server (Xvfb with openbox) for the window tests.
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
endif()
add_library(ov_test_xvfb STATIC ${CMAKE_CURRENT_LIST_DIR}/../xvfb_fixture.cpp)
target_include_directories(ov_test_xvfb PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ov_test_xvfb PUBLIC ov_launch PRIVATE PkgConfig::X11 fmt::fmt)
