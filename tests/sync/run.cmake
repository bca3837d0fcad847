# Path resolution of the client operations over scripted name-space entry
# points: the resolver's source is compiled in, so that the fake of ns_root,
# ns_lookup_flags and ns_readlink is the only provider of those three.
korvid_add_test(sync_run_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/run_fake_ns.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_status_text.cpp
    ${CMAKE_SOURCE_DIR}/lib/odfs/tarn_agent/lib/sync/TNAgent_Metadata_run.cpp
  LIBS tnagent)
target_include_directories(sync_run_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The same resolution through the real name-space entry points, over the
# name-space tests' fake VOB and a new view database.
korvid_add_test(sync_run_ns_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_ns_test.cpp ${CMAKE_CURRENT_LIST_DIR}/run_status_text.cpp
    ${CMAKE_SOURCE_DIR}/lib/odfs/tarn_agent/lib/sync/TNAgent_Metadata_run.cpp
  LIBS ns_test_support)
