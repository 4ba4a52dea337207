# HTTPS agents, download clients, verified downloads and the batch.
set(_ov_roots_cpp ${CMAKE_BINARY_DIR}/generated/built_in_roots.cpp)
file(GLOB _ov_root_files /usr/share/ca-certificates/mozilla/*.crt)
add_custom_command(
  OUTPUT ${_ov_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_ov_roots_cpp} -P ${CMAKE_CURRENT_SOURCE_DIR}/roots/make_roots.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/roots/make_roots.cmake ${_ov_root_files}
  COMMENT "Building in the Mozilla root certificates"
  VERBATIM)
add_library(ov_net STATIC tls.cpp download.cpp batch.cpp ${_ov_roots_cpp})
target_link_libraries(ov_net PUBLIC ov_base ov_manifest ov_config CURL::libcurl OpenSSL::SSL)
list(APPEND OV_CORE_LIBS ov_net)
