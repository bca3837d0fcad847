# Engine, third part: the smaller calls, the redo journal, the lock tables and
# the lock-manager client.
korvid_add_test(dbengine_aux_tests
  LABELS dbengine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/aux_test.cpp
  LIBS dbengine GTest::gtest_main
  TIMEOUT 60)
korvid_add_test(dbengine_tjf_tests
  LABELS dbengine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tjf_test.cpp
  LIBS dbengine korvid_engine_check GTest::gtest_main
  TIMEOUT 60)
korvid_add_test(dbengine_lock_tests
  LABELS dbengine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lock_msg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_table_test.cpp
  LIBS dbengine GTest::gtest_main
  TIMEOUT 60)
korvid_add_test(dbengine_lock_login_tests
  LABELS dbengine integration threads
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lock_login_test.cpp
  LIBS dbengine korvid_lockmgr_sim GTest::gtest_main
  TIMEOUT 60)
korvid_add_test(dbengine_tjf_crash_tests
  LABELS dbengine integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tjf_crash_test.cpp
  LIBS dbengine korvid_engine_check GTest::gtest_main
  TIMEOUT 240)
korvid_add_test(dbengine_lock_shared_tests
  LABELS dbengine integration threads
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_shared_test.cpp
  LIBS dbengine korvid_engine_check korvid_lockmgr_sim GTest::gtest_main
  TIMEOUT 120)
korvid_add_test(dbengine_lock_crash_tests
  LABELS dbengine integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/txn_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_crash_test.cpp
  LIBS dbengine korvid_engine_check korvid_lockmgr_sim GTest::gtest_main
  TIMEOUT 240)
