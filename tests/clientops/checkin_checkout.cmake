# Checkin and Checkout on a served view of the fixture model: checkout
# records, the view-private copy, cleartext adopted or fetched, driver
# invalidations (one test per process).
korvid_add_test(clientops_checkin_checkout_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkin_checkout_test.cpp
  LIBS clientops_test_support)
# Checkout onto a full view disk (a tmpfs mounted by the test; skipped
# where mounting is refused).
korvid_add_test(clientops_checkout_full_disk_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkout_full_disk_test.cpp
  LIBS clientops_test_support)
