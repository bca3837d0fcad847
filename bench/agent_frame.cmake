# The agent frame's hot paths: a trace scope with tracing off (against an
# inline atomic level check) and trace lines per second with it on; the
# thread manager's throughput with 7 workers against a minimal pool of
# std::threads over one mutex and one condition variable.
if(TARGET tnagent)
  korvid_add_benchmark(bench_agent_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_frame.cpp
    LIBS tnagent)
endif()
