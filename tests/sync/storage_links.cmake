# The agent's storage never reached through a link: cache directories and the
# cache root replaced by links refuse the fetch; the logs are never written
# through a link; adopted files lose their set-ID bits.
korvid_add_test(sync_storage_links_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_links_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_storage_links_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
