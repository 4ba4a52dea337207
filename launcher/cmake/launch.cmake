# The desktop menu entry and the embedded mascot.
list(APPEND OV_LAUNCHER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../menu_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../mascot_png.cpp)
list(APPEND OV_LAUNCHER_LIBS ov_launch ov_config)
