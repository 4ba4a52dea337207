# The manifest fetch with its host moves, the host check, and the web panel.
add_library(ov_fetch STATIC fetch.cpp panel.cpp)
target_link_libraries(ov_fetch PUBLIC ov_base ov_config ov_manifest ov_net ov_store)
list(APPEND OV_CORE_LIBS ov_fetch)
