# A whole-view Update of 1k, 10k and 100k objects (directories of 100
# entries, every file's cleartext already cached) from the simulated server,
# against the same stream into a listener that only counts, and against
# SQLite (WAL, synchronous=NORMAL) storing the same objects with as many
# transactions as the view database took (run by hand; see the source). The
# view database's transactions and the driver invalidations are counted
# (and the latter timed) by wrapping them at the link.
find_library(KORVID_SQLITE3_UPDATE sqlite3)
if(KORVID_SQLITE3_UPDATE AND TARGET clientops_test_support)
  korvid_add_benchmark(bench_sync_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_update.cpp
    LIBS clientops_test_support ${KORVID_SQLITE3_UPDATE})
  if(TARGET bench_sync_update)
    target_link_options(bench_sync_update PRIVATE -Wl,--wrap=_Z18tna_db_trans_starti
      -Wl,--wrap=_ZN18TNAgent_LYRA_Ioctl14invalidate_objERK10tbs_uuid_sRK9tbs_oid_si
      -Wl,--wrap=_ZN18TNAgent_LYRA_Ioctl15invalidate_nameERK10tbs_uuid_sRK9tbs_oid_sRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
    add_dependencies(bench_sync_update tnadb_dictionary)
  endif()
endif()
