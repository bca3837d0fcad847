# The request-text budget shared by all clients and its held work items
# (also run under ThreadSanitizer).
korvid_add_test(agent_request_budget_tests LABELS agent threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_budget_test.cpp
  LIBS tnagent)
