# Creating and removing VNS objects: the creation check, the creators,
# scope moves, removal with subtrees; and a randomised model of them.
korvid_add_test(tnadb_vns_create_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_create_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(tnadb_vns_create_tests tnadb_dictionary)
korvid_add_test(tnadb_vns_model_tests
  LABELS tnadb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_model_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(tnadb_vns_model_tests tnadb_dictionary)
