# Fuzz target of the view database's state-file reader: any contents read as
# one letter (or none) and never more.
korvid_add_fuzzer(tnadb_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb_state_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/tnadb_state)

# Fuzz target of the configuration-record reader: any DB_CR record over any
# crs file gives exactly the addressed bytes with their CRC, or a failure.
korvid_add_fuzzer(tnadb_crs SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb_crs_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb korvidks korvidnt CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/tnadb_crs)
target_compile_definitions(fuzz_tnadb_crs PRIVATE TNADB_FUZZ_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(fuzz_tnadb_crs tnadb_dictionary)
