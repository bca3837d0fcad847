# The agent frame's driver commands, request channels, connection handler,
# served view and view handler.
korvid_add_test(agent_frame2_tests LABELS agent
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lyra_ioctl_agent_test.cpp
  LIBS tnagent korvid_lyra_sim)
# Request channels and the connection handler (also run under ThreadSanitizer).
korvid_add_test(agent_pipe_tests LABELS agent threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipes_test.cpp
  LIBS tnagent tnagent_test_op korvid_client_sim)
