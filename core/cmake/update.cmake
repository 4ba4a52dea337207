# Update planning, applying content and the update run.
add_library(ov_update STATIC
  update.cpp planner.cpp music.cpp repair.cpp apply.cpp)
target_link_libraries(ov_update PUBLIC ov_base ov_formats ov_net ov_store ov_manifest ov_launch)
list(APPEND OV_CORE_LIBS ov_update)
