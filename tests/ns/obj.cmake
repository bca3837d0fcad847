# The object cache, budgets, statistics, credentials and access checks.
korvid_add_test(ns_obj_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/obj_test.cpp
  LIBS ns_test_support)
