# Fuzz target of the driver requests into the real name-space entry points:
# any RPC number and body through the driver operations over a small view
# database and fake VOB, the caches flushed empty after every input.
if(TARGET ns AND TARGET ns_driver AND TARGET ns_test_support)
  korvid_add_fuzzer(ns_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_request_fuzz.cpp
    LIBS ns_driver ns_test_support CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ns_request FUZZ_ARGS -max_len=4096)
  target_compile_definitions(fuzz_ns_request PRIVATE NS_REQUEST_FUZZ_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(fuzz_ns_request tnadb_dictionary)
endif()
