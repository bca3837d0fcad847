# tarn_agent as a process with a hijacked file whose directory the server
# renames past the path limit and back; against the driver, client and
# remote-server simulators.
korvid_add_test(clientops_e2e_hijack_limit_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_hijack_limit_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_hijack_limit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_hijack_limit_tests tarn_agent tnadb_dictionary)
endif()
