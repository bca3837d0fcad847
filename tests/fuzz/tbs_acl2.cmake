# Fuzz targets of the access-control lists: the whole-list codecs, the
# identity and permission texts, and the list-file parser.
foreach(name tbs_acl2_codec tbs_acl2_text tbs_acl2_file)
  korvid_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS korvidtbs korvidks PkgConfig::TIRPC CORPUS ${CMAKE_CURRENT_LIST_DIR}/tbs_acl2_seeds/${name})
endforeach()
