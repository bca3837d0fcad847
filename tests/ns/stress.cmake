# The entry points on several threads against view-database changes (also
# run under ThreadSanitizer: label "threads").
korvid_add_test(ns_stress_tests
  LABELS ns threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp
  LIBS ns_test_support)
