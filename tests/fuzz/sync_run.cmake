# Fuzz target of the path resolution: fuzzer-chosen paths and link targets
# over the scripted name-space entry points of the sync tests.
if(TARGET tnagent)
  korvid_add_fuzzer(sync_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_run_fuzz.cpp
      ${CMAKE_SOURCE_DIR}/tests/sync/run_fake_ns.cpp ${CMAKE_SOURCE_DIR}/tests/sync/run_status_text.cpp
      ${CMAKE_SOURCE_DIR}/lib/odfs/tarn_agent/lib/sync/TNAgent_Metadata_run.cpp
    LIBS tnagent CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/sync_run FUZZ_ARGS -max_len=2048)
  target_include_directories(fuzz_sync_run PRIVATE ${CMAKE_SOURCE_DIR}/tests/sync)
endif()
