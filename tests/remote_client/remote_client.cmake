# Remote client: multipart reader, request format, transport, session and
# commands, most of them against the simulated remote server on loopback.
korvid_add_test(remote_client_tests LABELS remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks)
