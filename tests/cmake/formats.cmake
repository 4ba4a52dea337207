ov_test(formats_test
  SOURCES blob_index_test.cpp packs_test.cpp pack_index_test.cpp tar_test.cpp archive_test.cpp
  LIBS ov_test_formats ov_formats
  LABELS formats
  TIMEOUT 300)
