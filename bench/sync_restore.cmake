# A whole-view Restore of 1k, 10k and 100k objects against the first load of
# the same view through Update, side by side on the same simulated server
# (run by hand; see the source). The view database's transactions and
# clean-up and the driver invalidations are counted (and timed) by wrapping
# them at the link.
if(TARGET clientops_test_support)
  korvid_add_benchmark(bench_sync_restore SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_restore.cpp
    LIBS clientops_test_support)
  if(TARGET bench_sync_restore)
    target_link_options(bench_sync_restore PRIVATE -Wl,--wrap=_Z18tna_db_trans_starti
      -Wl,--wrap=_Z24tarn_db_cleanup_vns_recsi
      -Wl,--wrap=_ZN18TNAgent_LYRA_Ioctl14invalidate_objERK10tbs_uuid_sRK9tbs_oid_si
      -Wl,--wrap=_ZN18TNAgent_LYRA_Ioctl15invalidate_nameERK10tbs_uuid_sRK9tbs_oid_sRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
    add_dependencies(bench_sync_restore tnadb_dictionary)
  endif()
endif()
