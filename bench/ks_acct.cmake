# Benchmarks of the ks account services: a cached account lookup against
# the C library's getpwuid_r, and one persistent hash table operation.
korvid_add_benchmark(bench_ks_acct SOURCES ks_acct.cpp LIBS korvidks)
