# The dump program run as a process: command line, empty and populated views.
korvid_add_test(dumper_cli_tests
  LABELS dumper integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper_cli_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(dumper_cli_tests tnadb_dictionary tarn_dumper_1)
