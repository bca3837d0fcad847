# Tests of the ks text and data modules: strings, encodings, containers,
# dates and message formatting.
foreach(area strutl enc hash date imsg_fmt)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/text_${area}.cpp)
    korvid_add_test(ks_text_${area}_test LABELS ks
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_${area}.cpp ${CMAKE_CURRENT_LIST_DIR}/text_main.cpp
      LIBS korvidks)
  endif()
endforeach()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/text_threads.cpp)
  korvid_add_test(ks_text_threads_test LABELS ks threads
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_threads.cpp ${CMAKE_CURRENT_LIST_DIR}/text_main.cpp
    LIBS korvidks)
endif()
