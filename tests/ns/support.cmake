# The name-space tests' support: the fake VOB behind the view-synchronisation
# table and the fixture over a new view database (ns_test_support).
add_library(ns_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/ns_fake_vob.cpp ${CMAKE_CURRENT_LIST_DIR}/ns_fixture.cpp)
target_include_directories(ns_test_support PUBLIC ${KORVID_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests
  ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ns_test_support PUBLIC ns korvid_test_support GTest::gtest)
# The view database reads its dictionary from the build tree.
add_dependencies(ns_test_support tnadb_dictionary)
# The service's objects go to every test directly (an archive would drop the
# callbacks the view database's archive needs after it).
target_link_libraries(ns_test_support INTERFACE ${KORVID_NS_OBJECTS})
