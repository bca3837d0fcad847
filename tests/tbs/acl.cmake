# Access-control lists: plain and SID lists, text forms and files, role
# maps and evaluation; effective lists and their conversion to POSIX-style
# lists in a program of their own, whose product group is named first.
set(TBS_ACL_TESTS acl_list_test.cpp acl_text_test.cpp acl_sid_test.cpp acl_rolemap_test.cpp acl_eval_test.cpp)
korvid_add_test(tbs_acl_tests LABELS tbs
  SOURCES tbs_main.cpp ${TBS_ACL_TESTS}
  LIBS korvidtbs korvidks korvidnt PkgConfig::TIRPC)
korvid_add_test(tbs_acl_eff_tests LABELS tbs
  SOURCES acl_eff_main.cpp acl_eff_test.cpp
  LIBS korvidtbs korvidks korvidnt PkgConfig::TIRPC)
