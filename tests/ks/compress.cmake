# Tests of the library's compression coder.
korvid_add_test(ks_compress_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compress_test.cpp LIBS korvidks)
