# Directory reads against the simulated server's view model: the model and
# its fault knobs, and what failed reads leave in the view database.
korvid_add_test(sync_readdir_faults_tests
  LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readdir_faults_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS tnasync tnadb remote_client korvid_remote_sim korvid_lyra_sim tnagent korvidks korvidtbs korvidnt)
add_dependencies(sync_readdir_faults_tests tnadb_dictionary)
target_link_libraries(sync_readdir_faults_tests PRIVATE ${KORVID_NS_OBJECTS})
