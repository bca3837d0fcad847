# Remote client: multipart reader, request format, transport, session and
# commands, most of them against the simulated remote server on loopback.
korvid_add_test(remote_client_tests LABELS remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks)
# The standalone simulated server with its fixture file, as whole-agent runs use it.
korvid_add_test(remote_sim_program_tests LABELS remote_client integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_program_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks)
add_dependencies(remote_sim_program_tests remote_sim)
# Concurrent calls through the one session; also run under ThreadSanitizer.
korvid_add_test(remote_client_thread_tests LABELS remote_client threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
  LIBS remote_client korvid_remote_sim tnagent korvidks)
# The session's pending ends announced and settled in any order, from many
# threads at once.
korvid_add_test(remote_client_end_attack_tests LABELS remote_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pending_end_attack_test.cpp
  LIBS remote_client tnagent korvidks Threads::Threads)
