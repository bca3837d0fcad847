# Fuzz target of the update stream: reply bodies read by the view update
# command into the view-database listener on a small served view database.
if(TARGET tnaops AND TARGET tnadb_vns_checker)
  korvid_add_fuzzer(sync_update_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_update_stream_fuzz.cpp
    LIBS tnaops tnasync ns tnadb remote_client tnagent tnadb_vns_checker korvidks korvidtbs
         korvidnt
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/sync_update_stream FUZZ_ARGS -max_len=8192)
  target_compile_definitions(fuzz_sync_update_stream PRIVATE SYNC_FUZZ_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(fuzz_sync_update_stream tnadb_dictionary)
endif()
