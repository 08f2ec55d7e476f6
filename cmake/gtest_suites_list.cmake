# cmake -D EXE=... -D OUT=... -D PREFIX=... -D LABELS=... -D TIMEOUT=...
#       -D WORKDIR=... -D ENVIRONMENT=... -P gtest_suites_list.cmake
# Writes to OUT the ctest lines of qm_gtest_suites (gtest_suites.cmake): a
# test per suite that EXE lists.
execute_process(COMMAND ${EXE} --gtest_list_tests
                WORKING_DIRECTORY ${WORKDIR}
                OUTPUT_VARIABLE listed
                ERROR_VARIABLE errors
                RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listed}${errors}")
endif()
# A suite's line is its name and a dot, then perhaps "  # TypeParam = ...";
# its tests' lines start with spaces.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suites "${listed}")
set(content "")
foreach(suite IN LISTS suites)
  string(STRIP "${suite}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  set(name "${PREFIX}${suite}")
  string(APPEND content
         "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
         " LABELS [==[${LABELS}]==] TIMEOUT ${TIMEOUT}"
         " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.]==])\n")
  if(ENVIRONMENT)
    string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endif()
endforeach()
file(WRITE ${OUT} "${content}")
