# Test support for the content formats: a tar writer and a builder of small
# releases (packs, indexes, blob indexes, client archives).
add_library(ov_test_formats STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/support/tar_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/release_builder.cpp)
target_include_directories(ov_test_formats PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(ov_test_formats PUBLIC ov_formats PRIVATE PkgConfig::ZSTD ZLIB::ZLIB)
