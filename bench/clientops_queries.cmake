# Client queries: the IsVobMounted round trip over the agent's
# client pipes for 1 and 8 clients (compare with bench_agent_pipes'
# BM_BareEcho, the bare AF_UNIX echo with the same framing), and GetChildren
# of a warm directory of 1k and 10k entries on a served view of the
# simulated server.
if(TARGET tnaops AND TARGET clientops_test_support)
  korvid_add_benchmark(bench_clientops_queries SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_queries.cpp
    LIBS clientops_test_support)
endif()
