# MountVob and the mount and update state queries (IsVobMounted,
# IsVobPublic, IsProjectVob, IsUpdateInProgress, GetMountedVobList) against
# the driver simulator and the simulated server.
korvid_add_test(clientops_mount_queries_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mount_queries_test.cpp
  LIBS clientops_test_support)
