# Restore of a list of paths on the client-operation harness: a name gone
# on the server, hijacked files under the paths by treatment, and a failing
# path that does not stop the next one. Every case runs in a process of its
# own.
korvid_add_test(sync_restore_paths_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_paths_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support)
target_include_directories(sync_restore_paths_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
