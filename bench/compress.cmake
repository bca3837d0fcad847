# The compression coder over configuration-record streams of 1 KB to 1 MB
# (MB/s and ratio); zlib level 1 over the same bytes as a reference only.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  korvid_add_benchmark(bench_compress SOURCES ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
    LIBS korvidtbs korvidks ZLIB::ZLIB PkgConfig::TIRPC)
endif()
