# The VNS tables' update path: N versions one transaction each, then the end
# of the scope's update, for N = 1k, 10k, 100k, against SQLite (WAL,
# synchronous=NORMAL) doing the same work per object (run by hand).
find_library(KORVID_SQLITE3_TNADB_VNS sqlite3)
if(KORVID_SQLITE3_TNADB_VNS AND TARGET tnadb)
  korvid_add_benchmark(bench_tnadb_vns SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb_vns.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
    LIBS tnadb korvidnt korvid_test_support ${KORVID_SQLITE3_TNADB_VNS})
  if(TARGET bench_tnadb_vns)
    add_dependencies(bench_tnadb_vns tnadb_dictionary)
  endif()
endif()
