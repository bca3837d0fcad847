# tarn_agent as a process while links planted among the view's files point
# out of it: Checkin, Move, Hijack and Mkelem refuse, and nothing outside the
# view or the cleartext cache is touched. Against the driver, client and
# remote-server simulators.
korvid_add_test(clientops_e2e_links_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_links_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_links_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_links_tests tarn_agent tnadb_dictionary)
endif()
