# The tarn_agent program against clients that stall or never read, and
# against another user (run through setpriv when the tests run as root).
korvid_add_test(agent_hostile_tests LABELS agent integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_hostile_test.cpp
  LIBS korvid_lyra_sim korvid_client_sim korvid_remote_sim tnagent korvidlyra korvidnt)
if(TARGET tarn_agent)
  add_dependencies(agent_hostile_tests tarn_agent client_sim tnadb_dictionary)
endif()
