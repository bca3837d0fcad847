# A whole-view Restore of a damaged view database keeps every object of the
# user's: directories, symbolic links, special files and files with more
# than one name, and is not failed by wrong values the damage left.
korvid_add_test(sync_restore_own_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_own_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_restore_own_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
