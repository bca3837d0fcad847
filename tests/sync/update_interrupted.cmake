# tarn_agent as a process serving a generated view while an Update of it is
# cut off by the server stopping: what the view held stays served with the
# server down, and the next Update completes the view.
korvid_add_test(sync_update_interrupted_tests LABELS sync integration TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_interrupted_test.cpp
  LIBS clientops_test_support korvid_demo_fixture)
target_include_directories(sync_update_interrupted_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent ${CMAKE_SOURCE_DIR}/tests/clientops)
if(TARGET tarn_agent)
  add_dependencies(sync_update_interrupted_tests tarn_agent tnadb_dictionary)
endif()
