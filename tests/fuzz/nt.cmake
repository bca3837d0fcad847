# Fuzz targets of the nt library's decoders: stored registry values and
# program headers.
korvid_add_fuzzer(nt_regvalue SOURCES ${CMAKE_CURRENT_LIST_DIR}/nt_fuzz_regvalue.cpp
  LIBS korvidnt CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/nt_regvalue)
korvid_add_fuzzer(nt_gui_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/nt_fuzz_gui_app.cpp
  LIBS korvidnt CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/nt_gui_app)
