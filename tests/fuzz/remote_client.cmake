# Fuzz target of the remote client's multipart reply reader: the same parts
# and the same failure for any split of the reply into blocks.
korvid_add_fuzzer(remote_client_multipart SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_client_multipart.cpp
  LIBS remote_client tnagent korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/remote_client_multipart)
