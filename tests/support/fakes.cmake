# The fakes and models that the unit tests, fuzz targets and benchmarks
# share (the scripted transport, the reference JSON reader and writer),
# included as "support/...". No GoogleTest and no servers, so the fuzz build
# links it too; qmtestsupport adds those for the other suites.
add_library(qmtestfakes STATIC ${CMAKE_CURRENT_LIST_DIR}/json_reference.cpp)
target_include_directories(qmtestfakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qmtestfakes PUBLIC qmcore)
# The reference decodes UTF-8 with utf8proc, apart from the code it checks.
qm_link_archive(qmtestfakes "${UTF8PROC_STATIC}" "${UTF8PROC_INCLUDE_DIRS}" PkgConfig::UTF8PROC)
