# Locating objects: handles, validation, activation, cover pairs and the
# driver's invalidation requests.
korvid_add_test(ns_locate_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/locate_test.cpp
  LIBS ns_test_support)
