# The driver simulator's XSTAT by path, from its table or resolved through a
# served view's request device (one test per process).
korvid_add_test(clientops_sim_xstat_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_xstat_test.cpp
  LIBS clientops_test_support)
