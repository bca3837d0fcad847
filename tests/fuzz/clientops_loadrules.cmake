# Fuzz target of the load-rule formatting of SetConfigSpec: any text as the
# request's load rules.
if(TARGET tnaops)
  korvid_add_fuzzer(clientops_loadrules SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientops_loadrules_fuzz.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/clientops_loadrules)
endif()
