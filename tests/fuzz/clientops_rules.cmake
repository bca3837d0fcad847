# Fuzz target of the element-rules cache reader.
if(TARGET tnaops)
  korvid_add_fuzzer(clientops_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_rules_fuzz.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/clientops_rules)
endif()
