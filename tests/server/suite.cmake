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

  # The sandbox's layers as the build keeps them: an include upwards, or
  # into a layer not linked, does not compile; one downwards does.
  include(${PROJECT_SOURCE_DIR}/cmake/layers.cmake)
  qm_layer_check(NAME sandbox_http_up_to_api LINKS qmsandbox_http
                 INCLUDE sandbox/api/routes.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_http_up_to_domain LINKS qmsandbox_http
                 INCLUDE sandbox/domain/service.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_storage_up_to_domain LINKS qmsandbox_storage
                 INCLUDE sandbox/domain/rules.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_domain_up_to_api LINKS qmsandbox_domain
                 INCLUDE sandbox/api/views.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_domain_across_to_http LINKS qmsandbox_domain
                 INCLUDE sandbox/http/message.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_web_up_to_api LINKS qmsandbox_web
                 INCLUDE sandbox/api/replies.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_api_up_to_start LINKS qmsandbox_api
                 INCLUDE sandbox/options.hpp EXPECT fail)
  qm_layer_check(NAME sandbox_http_own LINKS qmsandbox_http
                 INCLUDE sandbox/http/connection.hpp EXPECT pass)
  qm_layer_check(NAME sandbox_api_down_to_domain LINKS qmsandbox_api
                 INCLUDE sandbox/domain/service.hpp EXPECT pass)
endif()
