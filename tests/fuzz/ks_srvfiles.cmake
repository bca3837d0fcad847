# Fuzz target of the security-descriptor and identity-file readers.
korvid_add_fuzzer(ks_srvfiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_srvfiles.cpp
  LIBS korvidks korvidnt CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_srvfiles)
