# SetConfigSpec's check of its load rules (duplicates and nesting) on 1k to
# 100k rules; the time per rule shows how the check grows with their number.
if(TARGET tnaops)
  korvid_add_benchmark(bench_clientops_loadrules SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_loadrules.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent)
endif()
