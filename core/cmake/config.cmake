# The compiled-in build settings and the trust rules built on them.
add_library(ov_config STATIC build_config.cpp)
target_link_libraries(ov_config PUBLIC ov_base PRIVATE PkgConfig::SODIUM)
list(APPEND OV_CORE_LIBS ov_config)
