# The driver's side of the view protocol and the request devices of views.
korvid_add_test(lyra_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_wire_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lyra_request_test.cpp
  LIBS korvid_lyra_sim
  LABELS sim ns threads)
