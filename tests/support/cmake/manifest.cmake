# Signing keys, signed manifests and rotations for tests.
add_library(ov_test_manifest STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/release_signing.cpp)
target_include_directories(ov_test_manifest PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(ov_test_manifest PUBLIC ov_manifest PRIVATE PkgConfig::SODIUM)
