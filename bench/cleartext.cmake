# The cleartext cache: sixteen threads fetching one uncached version of 1 MiB
# and 64 MiB from the simulated server (one GET) against one `curl -s -o` of
# the same URL; a cached hit against a bare stat of the cache file.
if(TARGET tnasync AND TARGET korvid_remote_sim)
  korvid_add_benchmark(bench_cleartext SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleartext.cpp
    LIBS tnasync ns tnadb remote_client tnagent korvid_remote_sim korvid_test_support korvidks korvidtbs korvidnt)
  if(TARGET bench_cleartext)
    add_dependencies(bench_cleartext tnadb_dictionary)
  endif()
endif()
