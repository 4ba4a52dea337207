ov_fuzz(blob_index SOURCES blob_index_fuzz.cpp LIBS ov_formats PkgConfig::ZSTD LABELS formats)
ov_fuzz(pack_index SOURCES pack_index_fuzz.cpp LIBS ov_formats LABELS formats)
ov_fuzz(tar SOURCES tar_fuzz.cpp LIBS ov_formats PkgConfig::ZSTD LABELS formats)

# Writes the seed corpora above; built only on request.
if(NOT OV_FUZZ AND TARGET ov_test_formats)
  add_executable(formats_seed_gen EXCLUDE_FROM_ALL formats_seeds.cpp)
  target_link_libraries(formats_seed_gen PRIVATE ov_test_formats)
endif()
