ov_fuzz(json SOURCES json_fuzz.cpp LIBS ov_base LABELS trust)
ov_fuzz(manifest SOURCES manifest_fuzz.cpp LIBS ov_test_manifest LABELS trust)
