# The config-spec cache, Connect, Disconnect and
# GetConfigSpec.
korvid_add_test(clientops_configspec_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/configspec_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/configspec_scopes_test.cpp
  LIBS clientops_test_support)
korvid_add_test(clientops_connect_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_ops_test.cpp
  LIBS clientops_test_support)
korvid_add_test(clientops_connect_race_tests LABELS clientops threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_race_test.cpp
  LIBS clientops_test_support)
