# tarn_agent as a process running Update against the driver, client and
# remote-server simulators (a paced update stream; SIGTERM while it
# arrives). The agent's process fixture comes from the agent tests.
korvid_add_test(sync_update_agent_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_agent_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_update_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(sync_update_agent_tests tarn_agent tnadb_dictionary)
endif()
