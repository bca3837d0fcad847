# tarn_agent as a process while an editor saves the checked-in file at
# random instants during Checkins: the save is never lost, nor cached as
# the new version. Against the driver, client and remote-server simulators.
korvid_add_test(clientops_e2e_checkin_keep_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_checkin_keep_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_checkin_keep_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_checkin_keep_tests tarn_agent tnadb_dictionary tarn_dumper_1)
endif()
