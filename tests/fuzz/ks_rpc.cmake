# Fuzz targets of the RPC layer's decoders of outside input: call and reply
# messages through memory and the record stream, the AUTH_SYS and SID-flavour
# credentials with the client-record codecs, and universal addresses with
# the binder's records.
foreach(name ks_rpc_msg ks_rpc_auth ks_rpc_bind)
  korvid_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS korvidks PkgConfig::TIRPC CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/${name})
endforeach()
