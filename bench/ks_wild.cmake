# Benchmark of the wildcard matcher: a realistic path rule over many paths,
# and the adversarial star family whose cost must stay pattern x name.
korvid_add_benchmark(bench_ks_wild SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_wild.cpp LIBS korvidks)
