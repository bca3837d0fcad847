# The name cache and name resolution.
korvid_add_test(ns_lookup_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
  LIBS ns_test_support)
