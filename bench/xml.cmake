# A client request parsed and its reply built and serialised through the
# XML wrapper, against Xerces-C used directly (a plain DOM parser and a DOM
# reply with the same serialiser).
korvid_add_benchmark(bench_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml.cpp LIBS xml korvidks)
