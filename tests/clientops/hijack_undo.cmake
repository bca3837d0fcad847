# Hijack, Unhijack, Uncheckout and InvalidateCheckouts on a served view of
# the fixture model (one test per process).
korvid_add_test(clientops_hijack_undo_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hijack_undo_test.cpp
  LIBS clientops_test_support)
