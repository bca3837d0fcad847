# Adopting a view file that is a symbolic link: refused, no cache entry, the
# link's target untouched (on a served view made by the client-operation
# harness).
korvid_add_test(sync_cleartext_links_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext_links_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_cleartext_links_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
