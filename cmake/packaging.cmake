# What an installation holds, and the Debian packages made from it:
#   quillmast          the client, its man page and its bash, zsh and fish completion
#   quillmast-sandbox  the local deployment server and its man page
# scripts/package builds both; the version is the project's.
include(GNUInstallDirs)

# Man pages are written in scdoc (doc/*.scd) and built with the rest. A
# package must never ship without its page, so a missing scdoc stops the
# configuration here rather than leaving the pages out.
find_program(QM_SCDOC scdoc DOC "scdoc, which builds the man pages from doc/*.scd")
if(NOT QM_SCDOC OR NOT EXISTS "${QM_SCDOC}")
  message(FATAL_ERROR
    "scdoc was not found (QM_SCDOC=${QM_SCDOC}): the man pages are built from doc/*.scd "
    "with it. Install it (Debian: apt-get install scdoc; scripts/test and scripts/package "
    "install everything the build needs), or set -DQM_SCDOC=/path/to/scdoc.")
endif()

set(QM_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(QM_MAN_PAGES quillmast)
if(TARGET quillmast-sandbox)
  list(APPEND QM_MAN_PAGES quillmast-sandbox)
endif()
set(qm_man_outputs "")
foreach(page ${QM_MAN_PAGES})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.1.scd)
  add_custom_command(
    OUTPUT ${QM_MAN_DIR}/${page}.1 ${QM_MAN_DIR}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${QM_SCDOC} -DVERSION=${PROJECT_VERSION} -DIN=${src} -DOUT=${QM_MAN_DIR}/${page}.1
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scdoc.cmake
    DEPENDS ${src} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/scdoc.cmake
    COMMENT "Building man page ${page}(1)"
    VERBATIM)
  list(APPEND qm_man_outputs ${QM_MAN_DIR}/${page}.1 ${QM_MAN_DIR}/${page}.1.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${qm_man_outputs})

# Debian's zsh reads packaged completion from vendor-completions; an install
# under /usr/local may want share/zsh/site-functions instead.
set(QM_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    CACHE STRING "Where the zsh completion is installed, relative to the prefix")

install(TARGETS quillmast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillmast)
install(FILES ${QM_MAN_DIR}/quillmast.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT quillmast)
install(FILES completions/quillmast.bash RENAME quillmast
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT quillmast)
install(FILES completions/_quillmast DESTINATION ${QM_ZSH_COMPLETION_DIR} COMPONENT quillmast)
install(FILES completions/quillmast.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT quillmast)
if(TARGET quillmast-sandbox)
  install(TARGETS quillmast-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sandbox)
  install(FILES ${QM_MAN_DIR}/quillmast-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT sandbox)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quillmast)
set(CPACK_PACKAGE_CONTACT "quillmast maintainers <maintainers@quillmast.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillmast)
if(TARGET quillmast-sandbox)
  list(APPEND CPACK_COMPONENTS_ALL sandbox)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quillmast.dev)
# dpkg-shlibdeps finds what the binaries link; it cannot see libraries
# opened with dlopen, so those are named here by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_QUILLMAST_PACKAGE_NAME quillmast)
# src/http/curl_library.cpp loads libcurl.so.4 (Debian's libcurl4, the OpenSSL build)
# on the first request; CURLOPT_PROTOCOLS_STR needs 7.85.0 or later.
# src/json/jq.cpp loads libjq.so.1 (libjq1) for --jq; jq_set_debug_cb and
# jq_get_error_message, which it uses, came with 1.6.
set(CPACK_DEBIAN_QUILLMAST_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libjq1 (>= 1.6)")
# libcurl finds the system's trusted roots there.
set(CPACK_DEBIAN_QUILLMAST_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_QUILLMAST_PACKAGE_SUGGESTS "bash-completion, quillmast-sandbox")
set(CPACK_COMPONENT_QUILLMAST_DESCRIPTION
"command-line client for a deployment service
quillmast lists projects, cuts releases from the local git HEAD, deploys
them to environments, rolls back, runs runbooks and follows deployments
until they end, over the deployment server's HTTP(S) JSON API. Its exit
code tells a CI job whether a deployment succeeded. Completion for bash,
zsh and fish knows the user's own projects, environments and runbooks.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME quillmast-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SUGGESTS quillmast)
set(CPACK_COMPONENT_SANDBOX_DESCRIPTION
"local deployment server for trying quillmast out
quillmast-sandbox speaks the API quillmast uses, starts with demo data and
runs deployments by itself over a few seconds while their logs grow. It is
meant for demos, trials and tests on one machine.")

include(CPack)
