# Starting the game and the launcher's trial runs, the launcher's own update,
# the uninstall and the single-instance guard.
add_library(ov_launch STATIC process.cpp launch.cpp selfupdate.cpp uninstall.cpp instance.cpp)
target_link_libraries(ov_launch PUBLIC ov_base ov_store ov_net ov_manifest)
list(APPEND OV_CORE_LIBS ov_launch)
