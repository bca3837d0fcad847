# Fuzz target of the directory-contents listener: listings with arbitrary
# names stored into one view database; only names a directory can hold are
# stored.
if(TARGET tnasync AND TARGET tnadb_vns_checker)
  korvid_add_fuzzer(sync_listing SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_listing_fuzz.cpp
    LIBS tnasync tnadb_vns_checker korvidks korvidnt
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/sync_listing FUZZ_ARGS -max_len=4096)
  target_compile_definitions(fuzz_sync_listing PRIVATE SYNC_FUZZ_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(fuzz_sync_listing tnadb_dictionary)
endif()
