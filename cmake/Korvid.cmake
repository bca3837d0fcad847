# Shared build settings and helpers of the project.

set(KORVID_WARNINGS -Wall -Wextra)
if(KORVID_WERROR)
  list(APPEND KORVID_WARNINGS -Werror)
endif()
add_compile_options(${KORVID_WARNINGS})

if(KORVID_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVID_SANITIZE)
  add_compile_options(-fsanitize=${KORVID_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KORVID_SANITIZE})
endif()

# Every test executable carries the libraries' objects, so a sanitizer build
# is mostly their debug sections and relocations many times over: compressed
# debug sections and packed relative relocations take about half of that
# disk away (backtraces, gdb and the sanitizers' reports read them as before).
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz KORVID_HAS_GZ)
if(KORVID_HAS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KORVID_HAS_PACKED_RELOCS)
if(KORVID_HAS_PACKED_RELOCS)
  add_link_options("-Wl,-z,pack-relative-relocs")
endif()

set(KORVID_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/include")

# korvid_add_shared_library(<target> OUTPUT <name> SOURCES ... [LIBS ...])
# A shared library with hidden visibility; exported names carry KORVID_EXPORT.
function(korvid_add_shared_library target)
  cmake_parse_arguments(A "" "OUTPUT" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${A_OUTPUT}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
  target_include_directories(${target} PUBLIC ${KORVID_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE KORVID_BUILDING_LIBRARY)
  target_link_libraries(${target} PUBLIC ${A_LIBS})
endfunction()

# korvid_add_static_library(<target> SOURCES ... [LIBS ...])
function(korvid_add_static_library target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${KORVID_INCLUDE_DIR})
  target_link_libraries(${target} PUBLIC ${A_LIBS})
endfunction()

# korvid_add_program(<target> SOURCES ... [LIBS ...])
function(korvid_add_program target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  target_include_directories(${target} PRIVATE ${KORVID_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
endfunction()

# The agent's own libraries, which KORVID_SHARED_INTERNALS puts together in the
# one shared library korvid_internals for the tests (tests/CMakeLists.txt).
set(KORVID_INTERNAL_LIBS dbengine tnadb xml xdr remote_client tnagent_code tnagent ns tnasync tnaops)
# The name-space service's objects, for the tests that link every one of them
# (an archive would drop the callbacks the view database's archive needs
# after it); korvid_internals holds them all already.
set(KORVID_NS_OBJECTS $<TARGET_OBJECTS:ns>)
if(KORVID_SHARED_INTERNALS)
  set(KORVID_NS_OBJECTS "")
endif()

# korvid_internals_in_place(<list var>)
# With KORVID_SHARED_INTERNALS, takes the agent's own libraries out of a test's
# list of libraries and puts korvid_internals first: what it holds is then
# never taken again from an archive further on the link line (a test support
# library's, say), and no object library's objects are linked in again.
function(korvid_internals_in_place var)
  if(NOT KORVID_SHARED_INTERNALS)
    return()
  endif()
  set(libs ${${var}})
  list(REMOVE_ITEM libs ${KORVID_INTERNAL_LIBS})
  set(${var} korvid_internals ${libs} PARENT_SCOPE)
endfunction()

# korvid_add_test(<target> LABELS ... SOURCES ... [LIBS ...] [TIMEOUT s] [OWN_COPY])
# One GoogleTest executable; every test case becomes a CTest test with the labels.
# OWN_COPY: the test always carries its own copy of the libraries it links (it
# stands a fake in for a part of them, or its link wraps a call inside them),
# even with KORVID_SHARED_INTERNALS.
function(korvid_add_test target)
  cmake_parse_arguments(A "OWN_COPY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(KORVID_UNITY_TESTS)
    # Most of a test file's compile time is GoogleTest's headers and their
    # inline code, paid once per batch instead of once per file.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${target} PRIVATE ${KORVID_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  if(NOT A_OWN_COPY)
    korvid_internals_in_place(A_LIBS)
  endif()
  # A test file that defines main() keeps it; the others get GoogleTest's.
  target_link_libraries(${target} PRIVATE ${A_LIBS} korvid_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main Threads::Threads)
  # A disabled test is a helper another test runs in a process of its own: it
  # is kept out of CTest's list, where it would only ever show as not run.
  set(discover_filter)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.22)
    set(discover_filter TEST_FILTER "-*DISABLED_*")
  endif()
  # CTest lists each binary's tests when it starts. A binary that lists them in
  # a fraction of a second on a quiet machine can take many seconds on a
  # loaded one, more under a sanitizer, and a listing cut short fails the
  # whole run before any test starts: the bound is far above what load reaches.
  if(KORVID_SANITIZE)
    set(discovery_timeout 300)
  else()
    set(discovery_timeout 120)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
                       TEST_LIST ${target}_TESTS ${discover_filter})
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES, so they are set by a
  # script that CTest runs after the discovered tests are defined. A test that calls GTEST_SKIP
  # (a full-disk test where no tmpfs can be mounted) shows as skipped, not as passed, but only
  # when GoogleTest's list of skipped tests ends the output: CTest takes a match for a skip
  # whatever the exit status, and a failure reported after the summary (a leak found at exit, a
  # sanitizer's report) must still fail the test.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${props}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    LABELS \"${A_LABELS}\" TIMEOUT ${A_TIMEOUT}\n"
    "    SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\] [0-9]+ tests?, listed below:\\n(\\\\[  SKIPPED \\\\] [^\\n]*\\n)*$\"\n"
    "    ENVIRONMENT \"KORVID_BUILD_DIR=${CMAKE_BINARY_DIR};KORVID_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
  if("threads" IN_LIST A_LABELS)
    add_dependencies(thread_tests ${target})
  endif()
endfunction()

# korvid_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir] [FUZZ_ARGS ...])
# With KORVID_FUZZ (clang) a libFuzzer binary run for a bounded time, with
# FUZZ_ARGS (libFuzzer flags such as -max_len=N) added to its command;
# otherwise a replay driver that feeds the seed corpus through the target.
function(korvid_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;FUZZ_ARGS" ${ARGN})
  set(target fuzz_${name})
  if(KORVID_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzzers ${target})
  target_include_directories(${target} PRIVATE ${KORVID_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  set(corpus "")
  if(A_CORPUS)
    set(corpus "${A_CORPUS}")
  endif()
  if(KORVID_FUZZ)
    set(workdir "${CMAKE_BINARY_DIR}/fuzz/${name}_corpus")
    add_test(NAME fuzz.${name}
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzzer.sh $<TARGET_FILE:${target}> ${workdir} ${corpus}
        ${A_FUZZ_ARGS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" TIMEOUT 120)
  else()
    add_test(NAME fuzz_replay.${name} COMMAND $<TARGET_FILE:${target}> ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz_replay" TIMEOUT 120)
  endif()
endfunction()

# korvid_add_benchmark(<target> SOURCES ... [LIBS ...])
function(korvid_add_benchmark target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_include_directories(${target} PRIVATE ${KORVID_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(benchmarks ${target})
endfunction()
