# tbs status space, identifiers, stored attributes and shared codecs.
korvid_add_test(tbs_core_tests LABELS tbs
  SOURCES tbs_main.cpp status_test.cpp uuid_test.cpp fstat_test.cpp codec_test.cpp
  LIBS korvidtbs korvidks PkgConfig::TIRPC)
# Per-thread status texts.
korvid_add_test(tbs_thread_tests LABELS tbs threads
  SOURCES tbs_main.cpp status_thread_test.cpp
  LIBS korvidtbs korvidks Threads::Threads)
# SID records and credential forms of the ks library.
korvid_add_test(ks_sid_tests LABELS ks
  SOURCES tbs_main.cpp sid_test.cpp
  LIBS korvidks)
