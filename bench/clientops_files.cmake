# Checkout then Checkin of 100 and 1000 files of 64 KiB over the agent's
# client pipes on a served view of the simulated server, beside the same
# file work done directly (copy, chmod, copy into the cache, unlink); the same
# round for one file of 10 MiB.
if(TARGET tnaops AND TARGET clientops_test_support)
  korvid_add_benchmark(bench_clientops_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_files.cpp
    LIBS clientops_test_support)
endif()
