# Fuzz target of the loader: any bytes as one dump part, loaded into a view
# database created once per process inside a transaction that is aborted.
korvid_add_fuzzer(dumper_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper_load_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb korvidks korvidnt CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dumper_load)
target_compile_definitions(fuzz_dumper_load PRIVATE DUMPER_FUZZ_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(fuzz_dumper_load tnadb_dictionary)
