# File contents, hijacks and white-outs, and the view sweeps and lists.
korvid_add_test(ns_rpc_hijack_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_hijack_test.cpp
  LIBS ns_test_support)
