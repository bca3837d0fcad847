# The driver simulator program's walk command on its standard input, against
# tarn_agent as a process and the simulated remote server.
korvid_add_test(lyra_walk_cmd_tests LABELS sim clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lyra_walk_cmd_test.cpp
  LIBS clientops_test_support)
target_include_directories(lyra_walk_cmd_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent
                                                       ${CMAKE_SOURCE_DIR}/tests/clientops)
if(TARGET tarn_agent)
  add_dependencies(lyra_walk_cmd_tests tarn_agent tnadb_dictionary lyra_sim)
endif()
