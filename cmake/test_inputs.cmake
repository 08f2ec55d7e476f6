# qm_test_inputs(NAME [INPUT...]): the test NAME, or every test of the test
# program NAME (a target), reads nothing of the tree but the files and
# folders its command names and the INPUTs (files or folders, generator
# expressions allowed). scripts/test runs such a test again only when one of
# those, the installed packages or the environment changed since it last
# passed. A test without a list is run again after any change to the tree.
#
# A list must be complete: a file the test reads (a script it sources, a
# program it starts) that is missing here is a change that would not run it
# again. Programs of the system are covered by the installed packages.
function(qm_test_inputs name)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-inputs/${name} CONTENT "$<JOIN:${ARGN},\n>\n")
endfunction()
# Lists of an earlier configure that no longer declares them must not stay.
file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/test-inputs)
