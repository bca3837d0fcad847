# The simulated server's share of the client tools (checkouts, checkins, new
# elements, moved, removed and merged names) on its view model.
korvid_add_test(remote_sim_tools_tests LABELS sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sim_tools_test.cpp
  LIBS korvid_remote_sim korvid_test_support)
