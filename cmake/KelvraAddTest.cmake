# kelvra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds]
#                 [ENVIRONMENT VAR=value ...] [SPLIT] [COST cost])
# One GoogleTest executable. Registered with CTest as a single test, or with
# SPLIT as one CTest test per GoogleTest test ("name.Suite.Test", listed when
# CTest starts), so that the tests of a binary that mostly wait run in
# parallel under `ctest -j` too. TIMEOUT is each CTest test's limit. COST
# orders the tests of a fresh build directory, which has no measured times
# yet: the highest first.
include(GoogleTest)

function(kelvra_add_test)
  cmake_parse_arguments(T "SPLIT" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestProcess.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kelvra_testsupport GTest::gtest_main GTest::gmock)
  kelvra_target_defaults(${T_NAME})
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
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." TEST_LIST ${T_NAME}_TESTS DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES PROPERTIES ${properties})
    # The environment is a list, which gtest_discover_tests would split into
    # properties of their own: set by a file CTest reads after the list.
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_environment.cmake")
    file(GENERATE OUTPUT "${file}"
         CONTENT "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ${properties} ENVIRONMENT "${environment}")
  endif()
endfunction()
