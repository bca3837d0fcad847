# The standalone simulated server's test-only control request: client-tool
# actions, update-stream pacing and the count of update objects sent.
korvid_add_test(remote_sim_control_tests LABELS sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sim_control_test.cpp
  LIBS korvid_remote_sim PkgConfig::CURL)
add_dependencies(remote_sim_control_tests demo_fixture_gen)
