# The schema table, the generated dictionary and a round trip of every record.
korvid_add_test(tnadb_schema_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb dbengine GTest::gtest_main)
add_dependencies(tnadb_schema_tests tnadb_dictionary)
