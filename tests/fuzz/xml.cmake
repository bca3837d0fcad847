# Fuzz target of the XML request parser: any bytes parse or throw, and what
# parses can be written out and answered.
korvid_add_fuzzer(xml_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_parse.cpp
  LIBS xml korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/xml_parse)
