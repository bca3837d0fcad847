# GetMetadata and GetChildren on a served view of the fixture model (one
# test per process).
korvid_add_test(clientops_metadata_children_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metadata_children_test.cpp
  LIBS clientops_test_support)
