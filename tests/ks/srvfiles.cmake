# Tests of the security descriptors, POSIX-style ACLs, server file objects and
# storage identity files.
korvid_add_test(ks_srvfiles_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/srvfiles_main.cpp ${CMAKE_CURRENT_LIST_DIR}/srvfiles_acl_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/srvfiles_fsobj_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/srvfiles_ident_test.cpp
  LIBS korvidks)
