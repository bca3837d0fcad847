# Metadata lookups, directory reads and invalidations over a real view
# database and the simulated remote server's view model.
korvid_add_test(sync_metadata_tests
  LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metadata_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS tnasync tnadb remote_client korvid_remote_sim tnagent korvidks korvidtbs korvidnt)
target_include_directories(sync_metadata_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(sync_metadata_tests tnadb_dictionary)
