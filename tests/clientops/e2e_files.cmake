# tarn_agent as a process while a client tool checks files out and in,
# hijacks and unhijacks one, makes an element and moves a name; the driver
# simulator reads the view afterwards. Against the driver, client and
# remote-server simulators.
korvid_add_test(clientops_e2e_files_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_files_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_files_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_files_tests tarn_agent tnadb_dictionary)
endif()
