# Tests of the ks RPC layer: codecs and record stream, authentication
# flavours, server core with transports and clients (interoperating with
# libtirpc), the worker pool under threads, transport selection, the binder
# client and client credentials.
korvid_add_test(ks_rpc_codec_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_codec_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
korvid_add_test(ks_rpc_auth_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_auth_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
korvid_add_test(ks_rpc_svc_test LABELS ks integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_svc_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
korvid_add_test(ks_rpc_threads_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_threads_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
korvid_add_test(ks_rpc_bind_test LABELS ks integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_bind_test.cpp
  LIBS korvidks korvid_rpcbind_sim PkgConfig::TIRPC)
korvid_add_test(ks_rpc_cred_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_cred_test.cpp
  LIBS korvidks PkgConfig::TIRPC)
