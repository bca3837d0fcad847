# The reformat sequence with the dump program run for real: crashes at each
# step and a restart, failing dump programs, a blocked rename, a load stopped
# by a bad record, a failed crs-file sync. Its own main fixes the product
# home, whose dump program each test chooses.
korvid_add_test(dumper_reformat_tests
  LABELS dumper integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reformat_test.cpp ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt ${CMAKE_DL_LIBS})
add_dependencies(dumper_reformat_tests tnadb_dictionary tarn_dumper_1)
