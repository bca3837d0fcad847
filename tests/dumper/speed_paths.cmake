# The buffered paths of the dump in process: a part larger than the reader's
# read-ahead read back record for record, and the writer's own count of a
# part's bytes deciding where the next part starts.
korvid_add_test(dumper_speed_paths_tests
  LABELS dumper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/speed_paths_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb korvidnt)
