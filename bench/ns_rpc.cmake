# Driver requests through the whole path (driver simulator, request device,
# driver threads, operations, the name-space entry points and caches over the
# tests' fake VOB and a scratch view database): a cached Lookup against a bare
# AF_UNIX round trip of the same bytes, Readdir of 10k and 100k names, and
# the latency of cached lookups while another request waits in a slow fetch.
if(TARGET ns_test_support AND TARGET ns_driver AND TARGET korvid_lyra_sim)
  korvid_add_benchmark(bench_ns_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_rpc.cpp
    LIBS ns_driver ns_test_support korvid_test_support korvid_lyra_sim tnagent)
  if(TARGET bench_ns_rpc)
    add_dependencies(bench_ns_rpc tnadb_dictionary)
  endif()
endif()
