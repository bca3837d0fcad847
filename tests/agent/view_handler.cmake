# The view handler and the frame's shutdown sources.
korvid_add_test(agent_view_handler_tests LABELS agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_handler_test.cpp
  LIBS tnagent tnagent_test_op korvid_client_sim korvid_lyra_sim)
