# Cleartext fetch of 256 MiB to a file against curl on the same simulated
# server URL, and an update stream of 1k to 100k objects to a counting listener.
korvid_add_benchmark(bench_remote_client2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_client2.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks korvidtbs)
