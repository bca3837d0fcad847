# Tests of the ks pathname, file, checksum, temporary-file, tree-walk and
# wildcard modules.
korvid_add_test(ks_files_name_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_name_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
korvid_add_test(ks_files_util_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_util_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
korvid_add_test(ks_files_walk_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_walk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
korvid_add_test(ks_files_wild_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_wild_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
korvid_add_test(ks_files_threads_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_threads_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
korvid_add_test(ks_files_map_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_map_test.cpp ${CMAKE_CURRENT_LIST_DIR}/files_main.cpp
  LIBS korvidks)
