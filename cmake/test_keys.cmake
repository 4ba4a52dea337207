# Test trust material, made fresh in each build tree and never committed:
# a P-256 certificate for the loopback host and an Ed25519 signing key.
set(OV_TEST_KEYS_DIR ${CMAKE_BINARY_DIR}/test-keys)
if(NOT EXISTS ${OV_TEST_KEYS_DIR}/done)
  file(MAKE_DIRECTORY ${OV_TEST_KEYS_DIR})
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_test_keys.sh ${OV_TEST_KEYS_DIR}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "making test keys failed: ${_out}${_err}")
  endif()
endif()
file(READ ${OV_TEST_KEYS_DIR}/host.pin OV_TEST_PIN)
string(STRIP "${OV_TEST_PIN}" OV_TEST_PIN)
file(READ ${OV_TEST_KEYS_DIR}/signing.pub OV_TEST_PUBLIC_KEY)
string(STRIP "${OV_TEST_PUBLIC_KEY}" OV_TEST_PUBLIC_KEY)
