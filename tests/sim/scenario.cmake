# The client simulator's scenario runner against an in-process agent.
korvid_add_test(sim_scenario_tests LABELS sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario_test.cpp
  LIBS korvid_client_sim)
