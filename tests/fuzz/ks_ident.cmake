# Fuzz target of the ks identity modules: a shared-memory backing file read
# as areas and persistent hash tables.
korvid_add_fuzzer(ks_ident_shmem SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_ident_shmem.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_ident_shmem)
