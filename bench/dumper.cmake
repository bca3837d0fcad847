# Dump and reload of views of 10k and 100k objects (the built tarn_dumper_1
# and the loader) against the sqlite3 shell's .dump and .read of the same
# rows (run by hand; see the source's header).
if(TARGET tnadb AND TARGET tarn_dumper_1)
  korvid_add_benchmark(bench_dumper SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
    LIBS tnadb korvidnt)
  if(TARGET bench_dumper)
    add_dependencies(bench_dumper tnadb_dictionary tarn_dumper_1)
  endif()
endif()
