# tarn_agent as a process with the real client operations, against the
# driver, client and remote-server simulators (the server serves the
# harness's fixture model). The agent's process fixture comes from the agent
# tests.
korvid_add_test(clientops_e2e_agent_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_agent_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_agent_tests tarn_agent tnadb_dictionary)
endif()
