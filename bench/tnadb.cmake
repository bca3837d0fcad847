# View database lookups and listings against SQLite (WAL, synchronous=NORMAL)
# on the same table and indexes (run by hand; see the source's header).
find_library(KORVID_SQLITE3_TNADB sqlite3)
if(KORVID_SQLITE3_TNADB AND TARGET tnadb)
  korvid_add_benchmark(bench_tnadb SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
    LIBS tnadb ${KORVID_SQLITE3_TNADB})
  if(TARGET bench_tnadb)
    add_dependencies(bench_tnadb tnadb_dictionary)
  endif()
endif()
