# Configuration records: crs file, DOs, sub-DOs, VOB references, sessions.
korvid_add_test(tnadb_cr_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cr_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_cr_tests tnadb_dictionary)
