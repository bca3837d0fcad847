# Identifier forms against libuuid (reference only: a different text form),
# and the shared codecs against the same bytes built with plain libtirpc
# primitives.
find_library(KORVID_LIBUUID uuid)
find_path(KORVID_LIBUUID_INCLUDE uuid/uuid.h)
if(KORVID_LIBUUID AND KORVID_LIBUUID_INCLUDE)
  korvid_add_benchmark(bench_tbs_ids SOURCES ${CMAKE_CURRENT_LIST_DIR}/tbs_ids.cpp
    LIBS korvidtbs korvidks ${KORVID_LIBUUID})
  if(TARGET bench_tbs_ids)
    target_include_directories(bench_tbs_ids PRIVATE ${KORVID_LIBUUID_INCLUDE})
  endif()
endif()
korvid_add_benchmark(bench_tbs_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/tbs_codec.cpp
  LIBS korvidtbs korvidks PkgConfig::TIRPC)
