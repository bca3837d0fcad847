# Object API: lookups, hijacks, attributes, meta-types, VOB records, texts.
korvid_add_test(tnadb_api_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_api_tests tnadb_dictionary)
