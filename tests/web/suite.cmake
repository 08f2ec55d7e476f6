# The pure parts of the sandbox's web pages (escaping, log colours, times,
# the history's pages) under Node's own test runner: no browser, no server,
# a second or so, so the quick loop (label unit) runs them. The escaping
# cases are the client's too (tests/data/escape_cases.json).
if(QM_UNIT_TESTS AND QM_SERVER)
  file(GLOB QM_WEB_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
  foreach(file ${QM_WEB_UNIT_TESTS})
    get_filename_component(name ${file} NAME_WE)
    set(t ${QM_TEST_PREFIX}web.${name})
    add_test(NAME ${t} COMMAND node --test ${file})
    set_tests_properties(${t} PROPERTIES LABELS unit)
  endforeach()
endif()
