# View synchronisation: lookup_obj hit and read-done miss against the bare
# view-database name lookup; a cold readdir_obj of 1k to 100k entries from
# the simulated server against SQLite (WAL, synchronous=NORMAL) storing the
# same entries with the same transactions (run by hand; see the source).
find_library(KORVID_SQLITE3_SYNC sqlite3)
if(KORVID_SQLITE3_SYNC AND TARGET tnasync AND TARGET korvid_remote_sim)
  korvid_add_benchmark(bench_sync_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_metadata.cpp
    LIBS tnasync korvid_remote_sim korvid_test_support ${KORVID_SQLITE3_SYNC})
  if(TARGET bench_sync_metadata)
    add_dependencies(bench_sync_metadata tnadb_dictionary)
  endif()
endif()
