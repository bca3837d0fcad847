# tarn_agent as a process while the view's files change under it: a view
# directory swapped with a link to an outside directory in a loop while
# Checkout, Checkin and Hijack run; Checkout and Hijack killed at each of
# their steps. Against the driver, client and remote-server simulators.
korvid_add_test(clientops_e2e_view_files_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_view_files_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_view_files_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
# A killed agent's database is recovered through tarn_dumper_1 at the next
# start.
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_view_files_tests tarn_agent tnadb_dictionary tarn_dumper_1)
endif()
