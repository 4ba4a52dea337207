ov_test(manifest_test SOURCES manifest_test.cpp rules_test.cpp signing_test.cpp
  LIBS ov_test_manifest PkgConfig::SODIUM LABELS trust TIMEOUT 120)
