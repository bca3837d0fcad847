# Fuzz targets of the engine's redo-journal readers.
korvid_add_fuzzer(dbengine_tjf SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_tjf_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_tjf)
korvid_add_fuzzer(dbengine_lmreply SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_lmreply_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_lmreply)
