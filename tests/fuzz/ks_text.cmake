# Fuzz targets of the ks text decoders: the date readers, and the string
# decoders (UTF-8/UTF-16, C literals, unscrambling, flag texts, expansion).
korvid_add_fuzzer(ks_text_dates SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_text_dates.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_text_dates)
korvid_add_fuzzer(ks_text_strings SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_text_strings.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_text_strings)
