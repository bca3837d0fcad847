# Engine upper half: open, close and transactions, log, activity file and
# recovery, record/set/key operations, and the crash tests.
korvid_add_test(dbengine_txn_tests
  LABELS dbengine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/txn_open_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/txn_dml_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/txn_log_test.cpp
  LIBS dbengine korvid_engine_check GTest::gtest_main
  TIMEOUT 120)
korvid_add_test(dbengine_crash_tests
  LABELS dbengine integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/txn_crash_test.cpp
  LIBS dbengine korvid_engine_check GTest::gtest_main
  TIMEOUT 240)
