# The attribute and VOB caches, the service's catalogue and version line.
korvid_add_test(ns_fstat_vob_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fstat_vob_test.cpp
  LIBS ns_test_support)
