# The view-database listener of whole-view updates, driven slot by slot on
# the client operations' harness (one test per process).
korvid_add_test(sync_db_listener_tests
  LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_listener_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_db_listener_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
