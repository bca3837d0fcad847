# Updates that meet an entry whose own database record is damaged while
# the server changes it, renames it, adds below it or drops its load rule:
# the entry loses its name, the update fails naming it and advising a
# Restore, and the next update succeeds. Every case runs in a process of
# its own.
korvid_add_test(sync_update_damage_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_damage_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_damage_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
