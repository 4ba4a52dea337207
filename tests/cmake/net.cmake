ov_test(net_test SOURCES tls_test.cpp download_test.cpp batch_test.cpp
  LIBS ov_net ov_test_net LABELS net TIMEOUT 300)
