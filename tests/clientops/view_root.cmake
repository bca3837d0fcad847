# The view root replaced by a link to an outside tree after the view found
# it: Checkout, Hijack and Checkin refused naming the root, nothing outside
# touched; a root that was a link from the start keeps working.
korvid_add_test(clientops_view_root_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_root_test.cpp
  LIBS clientops_test_support)
