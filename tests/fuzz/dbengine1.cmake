# Fuzz targets of the engine core's decoders: dictionaries, file headers and
# key-file nodes.
korvid_add_fuzzer(dbengine_dict SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_dict_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_dict)
korvid_add_fuzzer(dbengine_pgzero SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_pgzero_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_pgzero)
korvid_add_fuzzer(dbengine_keyfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_keyfile_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_keyfile)
