# Fuzz target of the driver request channel: one received exchange buffer
# through the header checks, the driver operations and the recording fake
# of the name-space entry points.
if(TARGET ns_driver AND TARGET ns_rpc_fake)
  korvid_add_fuzzer(ns_exchange SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_exchange_fuzz.cpp
    LIBS ns_driver ns_rpc_fake CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ns_exchange FUZZ_ARGS -max_len=4096)
endif()
