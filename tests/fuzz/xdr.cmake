# Fuzz targets of the XDR codecs: every view-protocol decoder (requests,
# replies, base records, older forms) and every exchange-record decoder. The
# first input byte picks the decoder.
foreach(name xdr_view xdr_tarn)
  korvid_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp
    LIBS xdr korvidtbs korvidks PkgConfig::TIRPC CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/${name})
endforeach()
