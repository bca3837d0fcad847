# Forced whole-view updates: the view ends equal to the server's model,
# whatever the server removed, renamed or moved since the last update.
korvid_add_test(sync_update_forced_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_forced_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_forced_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
