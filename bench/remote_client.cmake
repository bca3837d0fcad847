# 1000 remote calls over the session's pooled keep-alive handles, against a
# flush of the pool before each call, on the simulated server.
korvid_add_benchmark(bench_remote_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_client.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks)
