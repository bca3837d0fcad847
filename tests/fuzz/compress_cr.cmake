# Fuzz target of the stored configuration record: compressed bytes decoded
# into a record and, when that works, encoded and decoded again.
korvid_add_fuzzer(compress_cr SOURCES ${CMAKE_CURRENT_LIST_DIR}/compress_cr_fuzz.cpp
  LIBS korvidtbs korvidks PkgConfig::TIRPC CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/compress_cr)
