# Round trips of the echo operation over the agent's client pipes (listener,
# per-client request thread, worker pool) for 1, 8 and 63 clients, against a
# bare AF_UNIX echo server with the same framing and a thread per client (on
# a pipe name, a path socket like the agent's, and on an abstract device-style
# name), and against the same echo with one hand-off per request from the
# client's reading thread to a second thread that replies (the agent's
# hand-off to a worker, with no work); and the echo operation alone.
if(TARGET tnagent_test_op AND TARGET korvid_client_sim)
  korvid_add_benchmark(bench_agent_pipes SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_pipes.cpp
    LIBS tnagent tnagent_test_op korvid_client_sim)
endif()
