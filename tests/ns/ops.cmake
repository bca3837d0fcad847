# The driver operations through their factory, the entry points answered by
# the fake and the wire forms checked against the driver's side of them.
korvid_add_test(ns_ops_tests LABELS ns OWN_COPY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ops_test.cpp
  LIBS ns_driver ns_rpc_fake korvid_lyra_sim)
