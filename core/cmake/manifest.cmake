# The release manifest: its records and readers, the field rules and the
# signature, rotation and schema checks that decide whether it is trusted.
add_library(ov_manifest STATIC manifest.cpp rules.cpp signing.cpp)
target_link_libraries(ov_manifest PUBLIC ov_base ov_config PRIVATE PkgConfig::SODIUM)
list(APPEND OV_CORE_LIBS ov_manifest)
