# Fuzz target of the ks base's decoder of outside input: message catalogue
# files.
korvid_add_fuzzer(ks_base_catalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_base_catalog_fuzz.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_base_catalog)
