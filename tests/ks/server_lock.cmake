# The server lock on a lock file.
korvid_add_test(ks_server_lock_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_lock_test.cpp LIBS korvidks)
