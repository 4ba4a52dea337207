ov_test(config_test SOURCES url_test.cpp build_config_test.cpp LIBS ov_config PkgConfig::SODIUM LABELS trust TIMEOUT 120)
