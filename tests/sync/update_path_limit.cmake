# Whole-view updates whose renames or refused versions would leave a name
# past the path limit on the client-operation harness: such names leave the
# view, named in the update's refusal. Every case runs in a process of its
# own.
korvid_add_test(sync_update_path_limit_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_path_limit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_path_limit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
