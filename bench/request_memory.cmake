# Peak resident memory of one 60 MiB client request through the agent's
# request path (work item, parse, dispatch, operation, reply), measured in a
# child process per request, over the request's size; and the peak of
# tarn_agent as a process with 1, 16 and 64 clients each sending a 60 MiB
# request at once.
if(TARGET clientops_test_support AND TARGET tarn_agent)
  korvid_add_benchmark(bench_request_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_memory.cpp
    LIBS clientops_test_support)
  if(TARGET bench_request_memory)
    target_include_directories(bench_request_memory PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
    add_dependencies(bench_request_memory tarn_agent tnadb_dictionary)
  endif()
endif()
