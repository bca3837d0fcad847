# Object API, name-space changes: create, link, rename, adopt, delete, recover, VOB removal.
korvid_add_test(tnadb_obj_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/obj_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
add_dependencies(tnadb_obj_tests tnadb_dictionary)
