# Remote client: multipart reader, request format, transport, session and
# commands, most of them against the simulated remote server on loopback.
korvid_add_test(remote_client_tests LABELS remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
  LIBS remote_client korvidks)
target_include_directories(remote_client_tests PRIVATE ${CMAKE_SOURCE_DIR}/lib/odfs/remote_client)
