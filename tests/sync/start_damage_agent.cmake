# tarn_agent as a process started on a view whose database was damaged
# between two runs: the view starts for the Restore it advises.
korvid_add_test(sync_start_damage_agent_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_damage_agent_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_start_damage_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(sync_start_damage_agent_tests tarn_agent tnadb_dictionary tarn_dumper_1)
endif()
