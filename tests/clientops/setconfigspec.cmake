# SetConfigSpec: load-rule checks, what the server is sent, the load-rule
# scopes brought into line, and the restore path.
korvid_add_test(clientops_setconfigspec_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setconfigspec_test.cpp
  LIBS clientops_test_support)
