# The dump program's cache layer on its own.
korvid_add_test(dumper_cache_tests
  LABELS dumper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper_cache_test.cpp ${CMAKE_SOURCE_DIR}/tools/tarn_dumper/tarn_dumper_cache.cpp
  LIBS korvidtbs korvidks)
