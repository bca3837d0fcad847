# Handles on view-database objects, the process-wide entry points beside
# them and the real view-database hooks, over a real view database.
korvid_add_test(sync_handles_tests
  LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handles_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
  LIBS tnasync ${KORVID_NS_OBJECTS} tnadb_vns_checker korvidnt)
add_dependencies(sync_handles_tests tnadb_dictionary)
