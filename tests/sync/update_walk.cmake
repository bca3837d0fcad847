# Generated sequences of whole-view updates around the path limit (renames,
# moves, removals and adds near 1023 bytes, hijacks, failing commits, cut
# streams, killed updates), each seed checked against what the server's
# model calls for after every update (the damage walks share its fixture:
# damage_walk.cmake). CI runs fixed seeds; scripts/update-walk-long runs many. Every
# seed runs in a process of its own.
korvid_add_test(sync_update_walk_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_walk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_walk_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# A start after a kill reformats the database: it runs the dumper.
if(TARGET tarn_dumper_1)
  add_dependencies(sync_update_walk_tests tnadb_dictionary tarn_dumper_1)
endif()
