# qm_gtest_suites(TARGET [PREFIX P] [TIMEOUT S] [LABELS L...] [ENVIRONMENT E]): registers a
# test for each GoogleTest suite of the test program TARGET, named P followed
# by the suite's name, that runs the suite's tests in one process
# (--gtest_filter=Suite.*). Most of a sanitizer build's test process goes
# into starting it and into LeakSanitizer's scan at its exit, so a process
# per suite rather than per test saves most of that, and the tests keep
# their own names in the suite's output. A suite all of whose tests skip is
# reported skipped. One test alone: TARGET --gtest_filter=Suite.Test.
#
# The suites are listed when TARGET is built (as gtest_discover_tests does),
# by running it with --gtest_list_tests.
function(qm_gtest_suites target)
  cmake_parse_arguments(arg "" "PREFIX;TIMEOUT;ENVIRONMENT" "LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${list_file} -D PREFIX=${arg_PREFIX}
            "-D" "LABELS=${arg_LABELS}" -D TIMEOUT=${arg_TIMEOUT} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            "-D" "ENVIRONMENT=${arg_ENVIRONMENT}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${list_file}]==])\n"
       "  include([==[${list_file}]==])\n"
       "else()\n"
       "  add_test([==[${arg_PREFIX}${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
