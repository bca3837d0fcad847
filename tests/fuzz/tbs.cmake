# Fuzz targets of the tbs and ks decoders of outside input: the easy XDR
# helpers over both stream kinds, the ks codecs, the shared tbs codecs, the
# ACL fragments and the SID and identifier texts. The first input byte picks
# the decoder.
foreach(name tbs_xdr_ez tbs_ks_xdr tbs_codecs tbs_acl tbs_text)
  korvid_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS korvidtbs korvidks PkgConfig::TIRPC CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/${name})
endforeach()
