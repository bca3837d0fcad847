# Updates around the path limit driven by a hostile server and user: the
# next rename, a move into another load rule, a hijacked file among refused
# names, forced updates and a removed load rule. Every case runs in a
# process of its own.
korvid_add_test(sync_update_path_limit_attack_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_path_limit_attack_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_path_limit_attack_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
