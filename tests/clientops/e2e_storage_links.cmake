# tarn_agent as a process whose view root, a cleartext cache directory and its
# log are replaced by links to outside places: nothing outside changes.
# Against the driver, client and remote-server simulators.
korvid_add_test(clientops_e2e_storage_links_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_storage_links_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_storage_links_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_storage_links_tests tarn_agent tnadb_dictionary)
endif()
