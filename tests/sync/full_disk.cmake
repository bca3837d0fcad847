# tarn_agent with its view storage on a small tmpfs that fills up during an
# Update (the demo's pieces: the agent as a process with its simulators).
korvid_add_test(sync_full_disk_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp
  LIBS korvid_system_demo korvid_test_support)
if(TARGET tarn_agent)
  add_dependencies(sync_full_disk_tests tarn_agent tnadb_dictionary)
endif()
