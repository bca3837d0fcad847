# Lookups beside a paced update of files in directories the update brings
# without their entries: they answer the file or why not, in bounded time.
korvid_add_test(sync_update_lookup_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_lookup_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_update_lookup_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
