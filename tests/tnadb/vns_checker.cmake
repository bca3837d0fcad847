# The invariant checker of the VNS tables, linked by the tests that change them.
add_library(tnadb_vns_checker STATIC ${CMAKE_CURRENT_LIST_DIR}/vns_checker.cpp)
target_include_directories(tnadb_vns_checker PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tnadb_vns_checker PUBLIC tnadb)
