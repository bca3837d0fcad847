# Peak resident memory of one 60 MiB client request through the agent's
# request path (work item, parse, dispatch, operation, reply), measured in a
# child process per request, over the request's size.
if(TARGET tnaops)
  korvid_add_benchmark(bench_request_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_memory.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent)
endif()
