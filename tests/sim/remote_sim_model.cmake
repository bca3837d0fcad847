# The view model as the standalone simulated server's fixture file, and the
# demo fixture's generator.
korvid_add_test(remote_sim_model_tests LABELS sim remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sim_model_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks korvidtbs)
add_dependencies(remote_sim_model_tests remote_sim demo_fixture_gen)
