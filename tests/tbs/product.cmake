# Product directories, the component test and the log writers.
korvid_add_test(tbs_product_tests LABELS tbs
  SOURCES product_test.cpp ${CMAKE_SOURCE_DIR}/tests/ks/runtime_main.cpp
  LIBS korvidtbs korvidks korvidnt)
