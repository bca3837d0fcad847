# The update log: its file name, header, action lines and trailers, written
# through the real writer into a sandbox.
korvid_add_test(sync_update_log_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_log_test.cpp
  LIBS clientops_test_support)
# The update listeners on a served view against the simulated server: counted
# background prefetches and their failures, the surgical listener's refusals
# and where its stream stops (one test per process).
korvid_add_test(sync_update_listeners_tests LABELS sync threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_listeners_test.cpp
  LIBS clientops_test_support)
