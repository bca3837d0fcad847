# Name-space caches: name-cache hits, obj_get and directory reads against
# std::unordered_map and readdir(3) of tmpfs (scratch view databases over the
# tests' fake VOB, which ns_test_support brings with the service's objects).
if(TARGET ns_test_support)
  korvid_add_benchmark(bench_ns_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_cache.cpp
    LIBS ns_test_support korvid_test_support)
  if(TARGET bench_ns_cache)
    add_dependencies(bench_ns_cache tnadb_dictionary)
  endif()
endif()
