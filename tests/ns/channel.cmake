# The driver request channel: real driver threads against the driver
# simulator in this process, the entry points answered by the fake.
korvid_add_test(ns_channel_tests LABELS ns OWN_COPY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
  LIBS ns_driver ns_rpc_fake tnagent korvid_lyra_sim)
# tarn_agent as a process answering the driver simulator's requests.
korvid_add_test(ns_process_tests LABELS ns integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_process_test.cpp
  LIBS korvid_lyra_sim korvid_client_sim korvid_remote_sim korvidlyra korvidnt)
if(TARGET tarn_agent)
  add_dependencies(ns_process_tests tarn_agent tnadb_dictionary)
endif()
