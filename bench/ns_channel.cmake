# Driver requests through the request device (driver simulator, driver
# threads, the entry points' fake) against a bare AF_UNIX socket pair with
# the same bytes and framing.
if(TARGET ns_rpc_fake)
  korvid_add_benchmark(bench_ns_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_channel.cpp
    LIBS ns_driver ns_rpc_fake tnagent korvid_lyra_sim)
endif()
