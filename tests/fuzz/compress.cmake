# Fuzz target of the compression decoder (stored configuration records).
korvid_add_fuzzer(compress SOURCES ${CMAKE_CURRENT_LIST_DIR}/compress_fuzz.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/compress)
