# The loader in process: a hand-written dump of every line kind (also the
# fuzz seed), edge cases as small dumps, parts written by the dump writer.
korvid_add_test(dumper_load_tests
  LABELS dumper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
target_compile_definitions(dumper_load_tests PRIVATE LOAD_SEED_DIR="${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/dumper_load")
add_dependencies(dumper_load_tests tnadb_dictionary)
