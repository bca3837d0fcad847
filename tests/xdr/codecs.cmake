# View-protocol and exchange-record codecs: golden forms, body rules,
# directory windows and the refusals of the decoders.
korvid_add_test(xdr_codec_tests LABELS xdr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_xdr_test.cpp ${CMAKE_CURRENT_LIST_DIR}/view_dir_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tarn_xdr_test.cpp
  LIBS xdr korvidtbs korvidks PkgConfig::TIRPC)
