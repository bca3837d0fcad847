# Checkin and Mkelem on a served view of the fixture model while an editor
# saves or writes the view's file between its read and its removal.
korvid_add_test(clientops_checkin_keep_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkin_keep_test.cpp
  LIBS clientops_test_support)
