# The served view: creation and start against the driver simulator, its
# metadata, cache marker, lock and update slot.
korvid_add_test(agent_view_tests LABELS agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp
  LIBS tnagent korvid_lyra_sim)
# The update slot (also run under ThreadSanitizer).
korvid_add_test(agent_view_update_tests LABELS agent threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_update_test.cpp
  LIBS tnagent)
