# Null-call round trips over TCP: this library's RPC server and client
# against a libtirpc server and client on the same machine.
korvid_add_benchmark(bench_ks_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_rpc.cpp
  LIBS korvidks PkgConfig::TIRPC)
