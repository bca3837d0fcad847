# Lifecycle: state file, opening by state, transactions, sync timer, close.
korvid_add_test(tnadb_lifecycle_tests
  LABELS tnadb threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_lifecycle_tests tnadb_dictionary)
