korvid_add_test(clientops_tmp_record_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmp_record_test.cpp
  LIBS clientops_test_support)
