# Shipping: the man pages, the Debian packages and the shell completion.
# They install nothing; scripts/test installs mandoc, groff, zsh, fish, tmux,
# nginx and what CPack needs.
if(NOT QM_PACKAGE_TESTS)
  return()
endif()
set(QM_PKG_TESTS ${CMAKE_CURRENT_LIST_DIR})
set(QM_PKG_CLIENT $<TARGET_FILE:quillmast>)
set(QM_PKG_SERVER "")
if(TARGET quillmast-sandbox)
  set(QM_PKG_SERVER $<TARGET_FILE:quillmast-sandbox>)
endif()

add_test(NAME ${QM_TEST_PREFIX}packaging.man
         COMMAND bash ${QM_PKG_TESTS}/man.sh ${QM_PKG_CLIENT} ${QM_MAN_DIR} ${QM_PKG_SERVER})
add_test(NAME ${QM_TEST_PREFIX}packaging.deb
         COMMAND bash ${QM_PKG_TESTS}/deb.sh ${CMAKE_BINARY_DIR} ${QM_PKG_CLIENT} ${QM_PKG_SERVER})
add_test(NAME ${QM_TEST_PREFIX}packaging.no_scdoc
         COMMAND bash ${QM_PKG_TESTS}/no_scdoc.sh ${CMAKE_SOURCE_DIR})
# Every command of the command table in the man page and the completions.
add_test(NAME ${QM_TEST_PREFIX}packaging.commands
         COMMAND bash ${QM_PKG_TESTS}/commands.sh ${CMAKE_SOURCE_DIR})
set(qm_pkg_tests ${QM_TEST_PREFIX}packaging.man ${QM_TEST_PREFIX}packaging.deb ${QM_TEST_PREFIX}packaging.no_scdoc
    ${QM_TEST_PREFIX}packaging.commands)

if(TARGET quillmast-sandbox)
  foreach(shell bash zsh fish)
    add_test(NAME ${QM_TEST_PREFIX}completion.${shell}
             COMMAND bash ${QM_PKG_TESTS}/completion_${shell}.sh ${QM_PKG_CLIENT} ${QM_PKG_SERVER})
    list(APPEND qm_pkg_tests ${QM_TEST_PREFIX}completion.${shell})
  endforeach()
endif()
set_tests_properties(${qm_pkg_tests} PROPERTIES TIMEOUT 300 LABELS packaging
                     ENVIRONMENT ${QM_CHILD_PROCESS_ENV})
