# Fuzz targets of the engine's activity file and transaction log readers.
korvid_add_fuzzer(dbengine_taf SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_taf_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_taf)
korvid_add_fuzzer(dbengine_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbengine_log_fuzz.cpp
  LIBS dbengine CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dbengine_log)
