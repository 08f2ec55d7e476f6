# Included by ctest after the slow unit tests are known (see
# tests/CMakeLists.txt): labels each of them both unit and slow.
# QM_SLOW_TESTS_FILE is the file gtest_discover_tests wrote them to.
if(EXISTS "${QM_SLOW_TESTS_FILE}")
  file(STRINGS "${QM_SLOW_TESTS_FILE}" qm_slow_lines REGEX "^add_test\\(")
  foreach(qm_line IN LISTS qm_slow_lines)
    if(qm_line MATCHES "^add_test\\(\\[=\\[([^]]+)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "unit;slow")
    endif()
  endforeach()
endif()
