# Frames at 860 x 540 and 1920 x 1080, cold and warm, and the snapshot mode
# as a whole process.
if(TARGET ov_snapshot)
  add_executable(paint_bench ${CMAKE_CURRENT_SOURCE_DIR}/paint_bench.cpp)
  target_link_libraries(paint_bench PRIVATE ov_snapshot ov_paint fmt::fmt)
endif()
