# Record layer: VOBs, inodes, directories, entries, byte streams, listings.
korvid_add_test(tnadb_record_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_record_tests tnadb_dictionary)
