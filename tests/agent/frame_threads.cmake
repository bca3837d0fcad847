# Log, trace and time stamps under several threads (also run under
# ThreadSanitizer).
korvid_add_test(agent_frame_thread_tests LABELS agent threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_thread_test.cpp
  LIBS tnagent)
