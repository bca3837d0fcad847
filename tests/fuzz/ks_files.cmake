# Fuzz targets of the ks file modules: the wildcard compiler and matcher, and
# the mounts-table reader.
# Patterns may be as long as the compiler takes (64 KiB).
korvid_add_fuzzer(ks_files_wild SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_wild.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_files_wild FUZZ_ARGS -max_len=65536)
korvid_add_fuzzer(ks_files_mounts SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_mounts.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_files_mounts)
