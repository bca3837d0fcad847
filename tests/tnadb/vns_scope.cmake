# Load-rule scopes, ends of updates and loads, hand-over, the view record and
# the clean-ups of the VNS tables.
korvid_add_test(tnadb_vns_scope_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_scope_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(tnadb_vns_scope_tests tnadb_dictionary)
