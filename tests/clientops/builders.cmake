# The client simulator's requests of the operations that follow a client
# tool's server work, read by those operations (no view).
korvid_add_test(clientops_builders_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/builders_test.cpp
  LIBS clientops_test_support)
