# Directory listings and the driver's directory reads.
korvid_add_test(ns_readdir_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readdir_test.cpp
  LIBS ns_test_support)
