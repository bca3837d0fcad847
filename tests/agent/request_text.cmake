# The tarn_agent program with many clients sending large requests at once,
# and clients that trickle their bodies, under a lowered request-text bound.
korvid_add_test(agent_request_text_tests LABELS agent integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_request_text_test.cpp
  LIBS korvid_lyra_sim korvid_client_sim korvid_remote_sim tnagent korvidlyra korvidnt)
if(TARGET tarn_agent)
  add_dependencies(agent_request_text_tests tarn_agent tnadb_dictionary)
endif()
