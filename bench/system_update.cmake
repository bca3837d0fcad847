# SetConfigSpec and Update of a view made from the demo fixture of 1k and
# 10k elements, through tarn_agent's client pipes (the agent as a process,
# the driver and remote-server simulators in-process) until the update and
# its cleartext fetches are over; beside it the same update stream and
# cleartext GETs fetched from the same server with libcurl; and the agent's
# peak RSS over a first load of 10k and 100k elements and over a 1k load
# whose update reply is padded with 1 GiB of filler.
if(TARGET clientops_test_support AND TARGET korvid_demo_fixture AND TARGET tarn_agent)
  korvid_add_benchmark(bench_system_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_update.cpp
    LIBS clientops_test_support korvid_demo_fixture PkgConfig::CURL)
  if(TARGET bench_system_update)
    target_include_directories(bench_system_update PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
    add_dependencies(bench_system_update tarn_agent tnadb_dictionary)
  endif()
endif()
