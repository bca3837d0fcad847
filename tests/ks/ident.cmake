# Tests of the ks identity modules: shared memory areas, persistent hash
# tables, account name services, process credentials and system utilities.
set(KS_IDENT_MAIN ${CMAKE_CURRENT_LIST_DIR}/ident_main.cpp)
korvid_add_test(ks_ident_shmem_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_shmem.cpp ${KS_IDENT_MAIN} LIBS korvidks)
korvid_add_test(ks_ident_phash_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_phash.cpp ${KS_IDENT_MAIN} LIBS korvidks)
korvid_add_test(ks_ident_sysutl_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_sysutl.cpp ${KS_IDENT_MAIN} LIBS korvidks)
korvid_add_test(ks_ident_acct_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ident_acct.cpp ${KS_IDENT_MAIN} LIBS korvidks)
