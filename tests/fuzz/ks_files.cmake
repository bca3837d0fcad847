# Fuzz targets of the ks file modules: the wildcard compiler and matcher, and
# the mounts-table reader.
korvid_add_fuzzer(ks_files_wild SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_wild.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_files_wild)
korvid_add_fuzzer(ks_files_mounts SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_mounts.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_files_mounts)
