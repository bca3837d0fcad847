# Checkin and Mkelem against a hostile user: mapped writes, kills while a
# file is aside, views whose text mode rewrites line ends.
korvid_add_test(clientops_checkin_attack_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkin_attack_test.cpp
  LIBS clientops_test_support)
