# The driver simulator's file walker (list, stat, read of view paths) on a
# served view of the fixture model (one test per process).
korvid_add_test(clientops_view_walker_tests LABELS clientops sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_walker_test.cpp
  LIBS clientops_test_support)
