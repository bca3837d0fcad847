# GetAggregatedState, GetCache and SetCache on the shared harness; every case
# runs in a process of its own (the served view and the name-space service
# are singletons).
korvid_add_test(clientops_state_cache_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_cache_test.cpp
  LIBS clientops_test_support)
