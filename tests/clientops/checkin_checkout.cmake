# Checkin and Checkout on a served view of the fixture model: checkout
# records, the view-private copy, cleartext adopted or fetched, driver
# invalidations (one test per process).
korvid_add_test(clientops_checkin_checkout_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkin_checkout_test.cpp
  LIBS clientops_test_support)
