# Content formats: blob index, pack files and indexes, the installed indexes,
# the tar reader and the client archive.
add_library(ov_formats STATIC
  blob_index.cpp
  zstd_stream.cpp
  packs.cpp
  pack_index.cpp
  tar.cpp
  archive.cpp)
target_compile_definitions(ov_formats PRIVATE ZSTD_STATIC_LINKING_ONLY)
target_link_libraries(ov_formats PUBLIC ov_base ov_store ov_manifest PRIVATE PkgConfig::ZSTD ZLIB::ZLIB)
list(APPEND OV_CORE_LIBS ov_formats)
