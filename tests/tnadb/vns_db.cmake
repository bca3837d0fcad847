# The VNS record layer: handles, node ids, limits, hashed names, the checker.
korvid_add_test(tnadb_vns_db_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_db_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb_vns_checker tnadb korvidnt)
add_dependencies(tnadb_vns_db_tests tnadb_dictionary)
