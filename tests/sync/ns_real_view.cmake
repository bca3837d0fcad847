# The name space over the real view synchronisation, a real view database and
# the simulated server's view model (the client-operation tests' harness);
# every case runs in a process of its own.
korvid_add_test(sync_ns_real_view_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_real_view_test.cpp
  LIBS clientops_test_support)
