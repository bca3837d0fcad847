# The Load operation: its request checks, and a valid request that leaves the
# view database and the server untouched. Every case runs in a process of
# its own.
korvid_add_test(sync_load_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support)
target_include_directories(sync_load_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
