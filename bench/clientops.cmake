# The client operations' request path: dispatch, process_request and
# get_response of Disconnect on an offline agent, against a bare parse of the
# same text and the same reply built and serialised with the XML wrapper.
if(TARGET tnaops)
  korvid_add_benchmark(bench_clientops SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent)
endif()
