# tarn_agent killed (SIGKILL) in the middle of loading and updating a large
# generated view, then restarted: the view database opens (or is rebuilt
# through tarn_dumper_1), nothing committed is lost (also when an update is
# cut short right after a restart), and a later update ends at the server's
# state. KORVID_SOAK_SEED and KORVID_SOAK_ITERATIONS
# choose the kill points.
korvid_add_test(system_soak_tests LABELS integration clientops TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp
  LIBS clientops_test_support korvid_demo_fixture tnadb_vns_checker korvid_engine_check)
target_include_directories(system_soak_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent ${CMAKE_SOURCE_DIR}/tests/clientops)
if(TARGET tarn_agent)
  add_dependencies(system_soak_tests tarn_agent tarn_dumper_1 tnadb_dictionary)
endif()
