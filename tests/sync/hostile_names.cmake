# tarn_agent as a process running a forced Update against a simulated server
# whose view holds hostile names: refused one by one, the rest applied and an
# update log that cannot be forged.
korvid_add_test(sync_hostile_names_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_names_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_hostile_names_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(sync_hostile_names_tests tarn_agent tnadb_dictionary)
endif()
