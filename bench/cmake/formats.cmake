add_executable(formats_bench formats_bench.cpp)
target_link_libraries(formats_bench PRIVATE ov_formats PkgConfig::ZSTD)
