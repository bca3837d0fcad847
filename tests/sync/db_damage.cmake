# Random bytes written into each of the view database's data files: every
# trial ends with the view equal to the server's, through updates or the
# Restore the failing update advises. KORVID_DB_DAMAGE_SEEDS runs more
# seeds per file and size.
korvid_add_test(sync_db_damage_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_damage_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_db_damage_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
