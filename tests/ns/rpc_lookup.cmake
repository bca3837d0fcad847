# The read-only entry points: lookups and residual walks, roots, attributes,
# link texts, paths, lookup by oid and the white-out query.
korvid_add_test(ns_rpc_lookup_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_lookup_test.cpp
  LIBS ns_test_support)
