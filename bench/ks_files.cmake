# Benchmarks of the ks file utilities: the checksum against zlib's crc32 (a
# different function, a speed reference only) and the file copy against
# copy_file_range.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  korvid_add_benchmark(bench_ks_files_crc SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_crc.cpp
    LIBS korvidks ZLIB::ZLIB)
endif()
korvid_add_benchmark(bench_ks_files_cp SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_files_cp.cpp
  LIBS korvidks)
