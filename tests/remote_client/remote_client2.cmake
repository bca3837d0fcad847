# Remote commands (metadata, update stream, cleartext, config spec get and
# set) against the simulated remote server on loopback.
korvid_add_test(remote_client2_tests LABELS remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext_test.cpp ${CMAKE_CURRENT_LIST_DIR}/metadata_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/view_update_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/configspec_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks korvidtbs)
