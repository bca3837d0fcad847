# XDR streams over storage, the easy helpers and the codecs of ks types.
korvid_add_test(ks_xdr_tests LABELS ks
  SOURCES xdr_main.cpp xdr_stream_test.cpp xdr_ez_test.cpp xdr_types_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
