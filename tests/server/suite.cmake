# The sandbox server's unit tests (its domain, routes and HTTP layer, no
# sockets), and the load generator scripts/sandbox-stress drives it with.
if(TARGET qmsandbox)
  file(GLOB QM_SERVER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  add_executable(server_tests ${QM_SERVER_TESTS})
  target_include_directories(server_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(server_tests PRIVATE qmsandbox GTest::gtest_main)
  gtest_discover_tests(server_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX server.)

  add_executable(sandbox_load ${CMAKE_CURRENT_LIST_DIR}/load/sandbox_load.cpp)
  target_link_libraries(sandbox_load PRIVATE Threads::Threads)
endif()
