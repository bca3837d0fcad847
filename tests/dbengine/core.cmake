# Core engine tests: errors, compares, paths, dictionary, tasks, page cache, key files.
korvid_add_test(dbengine_core_tests
  LABELS dbengine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core_errors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_compare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_dict_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_dio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_growth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_mapwrite_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_key_test.cpp
  LIBS dbengine GTest::gtest_main
  TIMEOUT 300)

# The dictionary-writer program, run as a process.
korvid_add_test(dbengine_tool_tests
  LABELS dbengine integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_tool_test.cpp
  LIBS dbengine GTest::gtest_main)
if(TARGET dbdwrite)
  add_dependencies(dbengine_tool_tests dbdwrite)
endif()

# Syncs of several files side by side, on threads of their own.
korvid_add_test(dbengine_sync_tests
  LABELS dbengine threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_sync_test.cpp
  LIBS dbengine GTest::gtest_main)
