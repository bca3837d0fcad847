# Configuration records: wire forms, compressed form, copies.
korvid_add_test(tbs_cr_tests LABELS tbs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cr_test.cpp
  LIBS korvidtbs korvidks PkgConfig::TIRPC)
