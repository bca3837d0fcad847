# The dump writer in process: line tokens, a populated database, parts.
korvid_add_test(dumper_write_tests
  LABELS dumper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper_write_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(dumper_write_tests tnadb_dictionary)
