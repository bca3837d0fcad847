# Finds of hijacked, view-private and derived files; lost+found.
korvid_add_test(tnadb_find_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/find_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_find_tests tnadb_dictionary)
