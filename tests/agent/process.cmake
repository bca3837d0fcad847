# The tarn_agent program as a process, with the driver and client simulators
# and the simulated remote server.
korvid_add_test(agent_process_tests LABELS agent integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_log_lock_test.cpp
  LIBS korvid_lyra_sim korvid_client_sim korvid_remote_sim tnagent korvidlyra korvidnt)
if(TARGET tarn_agent)
  add_dependencies(agent_process_tests tarn_agent tnadb_dictionary)
endif()
