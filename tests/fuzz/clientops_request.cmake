# Fuzz target of the client operations' request handling: dispatch,
# validation, item lists and replies.
if(TARGET tnaops)
  korvid_add_fuzzer(clientops_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_request_fuzz.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/clientops_request)
endif()
