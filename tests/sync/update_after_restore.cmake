# An Update after a whole-view Restore on the client-operation harness: the
# server's removals reach the view. Every case runs in a process of its own.
korvid_add_test(sync_update_after_restore_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_after_restore_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support)
target_include_directories(sync_update_after_restore_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
