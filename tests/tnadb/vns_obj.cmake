# VNS objects: lookups, flags, checkouts, link counts and attribute reads.
korvid_add_test(tnadb_vns_obj_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_obj_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(tnadb_vns_obj_tests tnadb_dictionary)
