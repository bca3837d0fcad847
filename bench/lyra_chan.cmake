# Message round trip on one channel against a bare AF_UNIX echo with the
# same framing.
korvid_add_benchmark(bench_lyra_chan SOURCES ${CMAKE_CURRENT_LIST_DIR}/lyra_chan.cpp
  LIBS korvidplatform)
