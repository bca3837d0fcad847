# tarn_agent as a process running Restore (the whole view, one path, a
# whole-view restore stopped by EndView, and one killed during its reload)
# and Load against the driver, client and remote-server simulators. The agent's process fixture comes from the
# agent tests.
korvid_add_test(sync_restore_agent_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_agent_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_restore_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(sync_restore_agent_tests tarn_agent tnadb_dictionary)
endif()
# A start after a killed agent recovers its database through the dump program.
if(TARGET tarn_dumper_1)
  add_dependencies(sync_restore_agent_tests tarn_dumper_1)
endif()
