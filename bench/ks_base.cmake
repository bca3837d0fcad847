# Benchmarks of the ks library base, each against the comparison named in
# its file.
korvid_add_benchmark(bench_ks_trace_gate SOURCES ks_base_trace_gate.cpp LIBS korvidks)
korvid_add_benchmark(bench_ks_imsg_print SOURCES ks_base_imsg_print.cpp LIBS korvidks)
korvid_add_benchmark(bench_ks_qvthread_mutex SOURCES ks_base_qvthread_mutex.cpp LIBS korvidks)
korvid_add_benchmark(bench_ks_stg_alloc SOURCES ks_base_stg_alloc.cpp LIBS korvidks)
