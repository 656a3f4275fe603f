# kelvra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds]
#                 [ENVIRONMENT VAR=value ...] [SPLIT] [COST cost])
# The GoogleTest tests of SOURCES under one CTest name. Registered with CTest
# as a single test, or with SPLIT as one CTest test per GoogleTest test
# ("name.Suite.Test", listed when CTest starts), so that the tests of a binary
# that mostly wait run in parallel under `ctest -j` too. TIMEOUT is each CTest
# test's limit. COST orders the tests of a fresh build directory, which has no
# measured times yet: the highest first.
#
# The sources go into an executable called name, or, after
# kelvra_test_binary(binary) in the same directory, into that one binary with
# the directory's other tests: each executable compiles the test framework
# and the heavy library headers again and links every library once more, so
# a folder's tests are built once. The CTest names stay those of each
# kelvra_add_test: each runs the binary with its own sources given
# (tests/support/TestMain.cpp), so it runs and lists only the tests defined
# in them.
include(GoogleTest)

# The tests' own code (each test binary and the test support libraries) is
# compiled without optimisation: the agent, its libraries and tools that the
# tests exercise keep the variant's flags, and unoptimised test code compiles
# in half the time. The debug-info level and NDEBUG stay the variant's.
set(KELVRA_TEST_COMPILE_OPTIONS "-O0" CACHE STRING "Compile options appended for the tests' own sources")

# What the tests run: every test binary, and (added in tests/) the agent and
# the tools they start. scripts/test.sh builds this before the rest.
add_custom_target(kelvra_test_binaries)

function(kelvra_test_defaults target)
  kelvra_target_defaults(${target})
  target_compile_options(${target} PRIVATE ${KELVRA_TEST_COMPILE_OPTIONS})
endfunction()

function(kelvra_test_executable target)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/TestProcess.cpp)
  target_link_libraries(${target} PRIVATE kelvra_testsupport GTest::gtest GTest::gmock)
  kelvra_test_defaults(${target})
  # A folder's tests in one or two translation units: each one compiles the
  # framework's and the libraries' templates again.
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
  add_dependencies(kelvra_test_binaries ${target})
endfunction()

# kelvra_test_binary(binary)
# The tests that kelvra_add_test adds after this in the same directory are
# compiled into the one executable binary.
function(kelvra_test_binary binary)
  kelvra_test_executable(${binary})
  set(KELVRA_TEST_BINARY ${binary} PARENT_SCOPE)
endfunction()

function(kelvra_add_test)
  cmake_parse_arguments(T "SPLIT" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  set(selection "")
  set(listed "")
  if(KELVRA_TEST_BINARY)
    set(binary ${KELVRA_TEST_BINARY})
    foreach(source IN LISTS T_SOURCES)
      get_filename_component(path "${source}" ABSOLUTE)
      file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${path}")
      list(APPEND selection "--kelvra_source=${path}")
      string(APPEND listed ":${path}")
    endforeach()
  else()
    set(binary ${T_NAME})
    kelvra_test_executable(${binary})
  endif()
  target_sources(${binary} PRIVATE ${T_SOURCES})
  target_link_libraries(${binary} PRIVATE ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  set(environment "KELVRA_AGENT_BINARY=$<TARGET_FILE:KelvraBackupProvider>"
                  "KELVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENVIRONMENT})
  # The FUSE test file system, where libfuse3 was there to build it
  # (tests/support/FaultFs.h skips without it).
  if(TARGET kelvra_faultfs)
    list(APPEND environment "KELVRA_FAULTFS_BINARY=$<TARGET_FILE:kelvra_faultfs>")
  endif()
  set(properties TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_SPLIT)
    # CTest lists the binary's tests with no argument of ours: the listing
    # finds this name's sources in the environment of the CTest process, set
    # just for it by the files read before and after it.
    if(listed)
      set(file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_sources.cmake")
      file(GENERATE OUTPUT "${file}" CONTENT "set(ENV{KELVRA_TEST_SOURCES} [==[${listed}]==])\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
    endif()
    gtest_discover_tests(${binary} TEST_PREFIX "${T_NAME}." EXTRA_ARGS ${selection} TEST_LIST ${T_NAME}_TESTS
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES PROPERTIES ${properties})
    # The environment is a list, which gtest_discover_tests would split into
    # properties of their own: set by a file CTest reads after the list.
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_environment.cmake")
    file(GENERATE OUTPUT "${file}"
         CONTENT "unset(ENV{KELVRA_TEST_SOURCES})\nif(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  else()
    add_test(NAME ${T_NAME} COMMAND ${binary} ${selection})
    set_tests_properties(${T_NAME} PROPERTIES ${properties} ENVIRONMENT "${environment}")
  endif()
endfunction()
