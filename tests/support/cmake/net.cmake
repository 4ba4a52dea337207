# The loopback HTTPS server and the certificates it serves.
add_library(ov_test_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../https_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../test_certs.cpp)
target_include_directories(ov_test_net PUBLIC ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(ov_test_net PUBLIC OpenSSL::SSL Threads::Threads)
