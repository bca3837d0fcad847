# Update threads against the scrubber and the state sync timer.
korvid_add_test(tnadb_thread_tests
  LABELS tnadb threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_thread_tests tnadb_dictionary)
