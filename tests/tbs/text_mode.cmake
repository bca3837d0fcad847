# Text-mode names.
korvid_add_test(tbs_text_mode_tests LABELS tbs
  SOURCES tbs_main.cpp text_mode_test.cpp
  LIBS korvidtbs korvidks)
