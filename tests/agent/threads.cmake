# The thread manager and its worker pool (also run under ThreadSanitizer).
korvid_add_test(agent_thread_manager_tests LABELS agent threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_manager_test.cpp
  LIBS tnagent)
