# Tests of the ks library base: message layer, catalogues, threads and locks,
# process framework, heap and storage areas.
set(KS_BASE_TEST_MAIN ${CMAKE_CURRENT_SOURCE_DIR}/base_main.cpp)

korvid_add_test(ks_base_imsg_test LABELS ks
  SOURCES base_imsg.cpp ${KS_BASE_TEST_MAIN} LIBS korvidks)
korvid_add_test(ks_base_catalog_test LABELS ks
  SOURCES base_catalog.cpp ${KS_BASE_TEST_MAIN} LIBS korvidks)
korvid_add_test(ks_base_qvthread_test LABELS ks threads
  SOURCES base_qvthread.cpp ${KS_BASE_TEST_MAIN} LIBS korvidks)
korvid_add_test(ks_base_pfm_test LABELS ks threads
  SOURCES base_pfm.cpp ${KS_BASE_TEST_MAIN} LIBS korvidks)
korvid_add_test(ks_base_stg_test LABELS ks
  SOURCES base_stg.cpp ${KS_BASE_TEST_MAIN} LIBS korvidks)
