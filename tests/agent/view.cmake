# The served view: creation and start against the driver simulator, its
# metadata, cache marker, lock and update slot.
korvid_add_test(agent_view_tests LABELS agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp
  LIBS tnagent korvid_lyra_sim)
