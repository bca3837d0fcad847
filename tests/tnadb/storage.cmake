# Container storage: buckets, names, removal, rename and replace.
korvid_add_test(tnadb_storage_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
