# The engine against SQLite and LMDB on records shaped like the view
# database's (run by hand; see the header of the source for the command).
find_library(KORVID_SQLITE3 sqlite3)
find_library(KORVID_LMDB lmdb)
if(KORVID_SQLITE3 AND KORVID_LMDB)
  korvid_add_benchmark(bench_dbengine_compare SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_compare.cpp
    LIBS dbengine ${KORVID_SQLITE3} ${KORVID_LMDB})
endif()
