# Access-control lists: plain and SID lists, text forms and files, role
# maps, evaluation and effective lists.
file(GLOB TBS_ACL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/acl_*.cpp)
korvid_add_test(tbs_acl_tests LABELS tbs
  SOURCES tbs_main.cpp ${TBS_ACL_TESTS}
  LIBS korvidtbs korvidks korvidnt PkgConfig::TIRPC)
