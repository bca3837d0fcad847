# View database object API: create then unlink 10k files, one transaction
# each, against SQLite (WAL, synchronous=NORMAL) making the same row changes
# (run by hand; see the source's header).
find_library(KORVID_SQLITE3_TNADB_OBJ sqlite3)
if(KORVID_SQLITE3_TNADB_OBJ AND TARGET tnadb)
  korvid_add_benchmark(bench_tnadb_obj SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb_obj.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
    LIBS tnadb korvidnt korvid_test_support ${KORVID_SQLITE3_TNADB_OBJ})
  if(TARGET bench_tnadb_obj)
    add_dependencies(bench_tnadb_obj tnadb_dictionary)
  endif()
endif()
