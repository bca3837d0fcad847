# tarn_agent as a process taking a new configuration from its client: the
# rules set, the VOBs they name mounted, the view updated, listed and asked
# about, one VOB unmounted again; against the driver, client and
# remote-server simulators.
korvid_add_test(clientops_e2e_config_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_config_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_config_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_config_tests tarn_agent tnadb_dictionary)
endif()
