# The sandbox server's unit tests (its domain, routes and HTTP layer, no
# sockets), and the load generator scripts/sandbox-stress drives it with.
if(TARGET qmsandbox)
  # Unit tests like the client's (no process, no socket): the quick loop
  # (-L unit) runs them, and so does the sanitizer suite.
  if(QM_UNIT_TESTS)
  file(GLOB QM_SANDBOX_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  add_executable(sandbox_tests ${QM_SANDBOX_TESTS})
  target_include_directories(sandbox_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(sandbox_tests PRIVATE qmsandbox GTest::gtest_main)
  qm_gtest_suites(sandbox_tests PREFIX ${QM_TEST_PREFIX}sandbox. LABELS unit)
  endif()

  add_executable(sandbox_load ${CMAKE_CURRENT_LIST_DIR}/load/sandbox_load.cpp)
  target_link_libraries(sandbox_load PRIVATE Threads::Threads)
endif()
