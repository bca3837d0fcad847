# The cleartext cache and its fetches on a served view made by the client-
# operation harness, against the simulated server (one test per process).
korvid_add_test(sync_cleartext_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext_cache_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_cleartext_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# Shared fetches: many threads on one version, background fetches queued,
# promoted and cancelled on the real thread manager.
korvid_add_test(sync_cleartext_shared_tests LABELS sync threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext_shared_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_cleartext_shared_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The cache writes only into its own directories: no link to a moved root,
# no directory of another user's or others may write, no mount crossed
# (root and a mount namespace of its own for that one).
korvid_add_test(sync_cleartext_own_dirs_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext_own_dirs_test.cpp
  LIBS clientops_test_support)
target_include_directories(sync_cleartext_own_dirs_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
