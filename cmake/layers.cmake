# Helpers that make the build keep a library's layers apart.
#
# qm_layer_root(<target> <name> <dir>)
#   Gives <target> an include root of its own in the build tree in which
#   <name> (e.g. "sandbox/http") is a symbolic link to <dir>, and makes it
#   the target's only public include directory for its headers. Its own
#   sources and every target that links it include "<name>/x.hpp"; a header
#   of a layer the target does not link is not on its path at all. <name>
#   may also name a single header ("sandbox/options.hpp").
#
# qm_layer_check(NAME <name> LINKS <lib>... INCLUDE <header> EXPECT fail|pass)
#   Adds the test layers.<name>: a scratch file that includes <header> and
#   is compiled as if it were part of a target that links <libs>. With
#   EXPECT fail the test passes only when the compiler cannot find the
#   header (an upward include does not build); with EXPECT pass it must
#   build. The scratch objects are left out of the normal build.
#
# qm_layer_checks(PREFIX <prefix> ROWS <row>...)
#   One qm_layer_check a row, each row a text of four words: the check's
#   name, the layer it links, the include and fail|pass. The test of a row
#   is layers.<prefix>_<name>.
include_guard(GLOBAL)

# The headers every layer check may reach (qm_layer_check), found once.
if(QM_TESTS AND QM_PACKAGE_AND_LAYER_TESTS)
  file(GLOB_RECURSE QM_LAYER_CHECK_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.hpp
       ${PROJECT_SOURCE_DIR}/src/*.hpp.in ${PROJECT_SOURCE_DIR}/sandbox/*.hpp)
endif()

function(qm_layer_root target name dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

function(qm_layer_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;INCLUDE;EXPECT" "LINKS")
  if(NOT arg_NAME OR NOT arg_INCLUDE OR NOT arg_EXPECT MATCHES "^(fail|pass)$")
    message(FATAL_ERROR "qm_layer_check: NAME, INCLUDE and EXPECT fail|pass are needed")
  endif()
  if(NOT QM_PACKAGE_AND_LAYER_TESTS)
    return()
  endif()
  set(scratch ${CMAKE_BINARY_DIR}/layer_checks/${arg_NAME}.cpp)
  file(CONFIGURE OUTPUT ${scratch} CONTENT "#include \"${arg_INCLUDE}\"\n")
  set(target layer_check_${arg_NAME})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${scratch})
  target_link_libraries(${target} PRIVATE ${arg_LINKS})
  add_test(NAME ${QM_TEST_PREFIX}layers.${arg_NAME}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # The checks of one build tree share it, so they run one at a time. Each
  # is short, but together they are a chain of some ten seconds: a high cost
  # starts the chain with the longest tests rather than leaving it for the
  # end, where it would run alone with the other cores idle.
  set_tests_properties(${QM_TEST_PREFIX}layers.${arg_NAME} PROPERTIES LABELS layers
    RESOURCE_LOCK "${CMAKE_BINARY_DIR}" COST 1000)
  # A check compiles one include: it reads the headers of the client and the
  # sandbox, the scratch file and how the build is set up (the CMake files
  # that define the layers, the cache), never a .cpp file, so a change to a
  # source alone does not run the checks again (scripts/test).
  qm_test_inputs(${QM_TEST_PREFIX}layers.${arg_NAME} ${scratch} ${QM_LAYER_CHECK_HEADERS}
                 ${PROJECT_SOURCE_DIR}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/sandbox/CMakeLists.txt
                 ${PROJECT_SOURCE_DIR}/cmake ${CMAKE_BINARY_DIR}/CMakeCache.txt)
  if(arg_EXPECT STREQUAL "fail")
    # gcc: "No such file or directory"; clang: "file not found".
    set_tests_properties(${QM_TEST_PREFIX}layers.${arg_NAME} PROPERTIES
      PASS_REGULAR_EXPRESSION "${arg_INCLUDE}.*(No such file or directory|file not found)")
  endif()
endfunction()

function(qm_layer_checks)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX" "ROWS")
  if(NOT arg_PREFIX OR NOT arg_ROWS)
    message(FATAL_ERROR "qm_layer_checks: PREFIX and ROWS are needed")
  endif()
  foreach(row IN LISTS arg_ROWS)
    separate_arguments(words UNIX_COMMAND "${row}")
    list(LENGTH words count)
    if(NOT count EQUAL 4)
      message(FATAL_ERROR "qm_layer_checks: \"${row}\" is not: name layer include fail|pass")
    endif()
    list(GET words 0 name)
    list(GET words 1 layer)
    list(GET words 2 header)
    list(GET words 3 expect)
    qm_layer_check(NAME ${arg_PREFIX}_${name} LINKS ${layer} INCLUDE ${header} EXPECT ${expect})
  endforeach()
endfunction()
