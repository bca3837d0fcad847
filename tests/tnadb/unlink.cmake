# Unlinking names and disposing of containers after the commit.
korvid_add_test(tnadb_unlink_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unlink_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_unlink_tests tnadb_dictionary)
