# The whole request path in one process: the driver simulator, real driver
# threads, the driver operations and the entry points over the fake VOB and
# a real view database (also run under ThreadSanitizer: label "threads").
korvid_add_test(ns_e2e_tests
  LABELS ns threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  LIBS ns_driver ns_test_support korvid_lyra_sim
  TIMEOUT 300) # about 20 s under ThreadSanitizer on its own
