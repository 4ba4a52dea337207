# Whole signed test releases served over loopback HTTPS.
add_library(ov_test_update STATIC ${CMAKE_CURRENT_LIST_DIR}/../test_release.cpp)
target_include_directories(ov_test_update PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(ov_test_update PUBLIC ov_update ov_test_net ov_test_manifest ov_test_store
  PRIVATE PkgConfig::ZSTD ZLIB::ZLIB)
