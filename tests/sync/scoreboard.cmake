# The scoreboard over fake request types (no view database, no server).
korvid_add_test(sync_scoreboard_tests LABELS sync threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scoreboard_test.cpp
  LIBS tnagent)
# The background work items on the real thread manager and a served view
# (one process per test: both are singletons).
korvid_add_test(sync_scoreboard_bg_tests LABELS sync threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scoreboard_bg_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_main.cpp
  LIBS tnasync tnadb remote_client korvid_remote_sim tnagent korvidks korvidtbs korvidnt)
target_link_libraries(sync_scoreboard_bg_tests PRIVATE ${KORVID_NS_OBJECTS})
add_dependencies(sync_scoreboard_bg_tests tnadb_dictionary)
