# The Restore operation on the client-operation harness: its request
# vocabulary, the refusals, the whole-view restore against a first load,
# a configuration or update exchange that fails, and the wait for the
# update's prefetches. Every case runs in a process of its own.
korvid_add_test(sync_restore_view_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_view_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support)
target_include_directories(sync_restore_view_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
