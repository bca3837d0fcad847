# The simulated server's view history: update streams (net changes, forced,
# first loads, the path form) and cleartext GETs, read by the real commands.
korvid_add_test(remote_sim_sync_tests LABELS sim remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sim_sync_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks korvidtbs)
