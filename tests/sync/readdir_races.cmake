# Directory reads racing database invalidations, on the
# client-operation harness; every case runs in a process of its own.
korvid_add_test(sync_readdir_races_tests LABELS sync threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readdir_races_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_readdir_races_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
