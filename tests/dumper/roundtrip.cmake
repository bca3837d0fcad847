# The reformat at start-up end to end: the built dump program writes a
# populated view out, the loader reads it back, every record is compared.
korvid_add_test(dumper_roundtrip_tests
  LABELS dumper integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/roundtrip_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(dumper_roundtrip_tests tnadb_dictionary tarn_dumper_1 tarn_dumper_2)
