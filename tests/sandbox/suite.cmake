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
  qm_test_inputs(sandbox_tests)
  endif()

  add_executable(sandbox_load ${CMAKE_CURRENT_LIST_DIR}/load/sandbox_load.cpp)
  target_link_libraries(sandbox_load PRIVATE Threads::Threads)

  # The sandbox's layers as the build keeps them: an include upwards, or
  # into a layer not linked, does not compile; one downwards does.
  include(${PROJECT_SOURCE_DIR}/cmake/layers.cmake)
  qm_layer_checks(PREFIX sandbox ROWS
      # name                  the layer          the include                   builds
      "http_up_to_api         qmsandbox_http     sandbox/api/routes.hpp        fail"
      "http_up_to_domain      qmsandbox_http     sandbox/domain/service.hpp    fail"
      "storage_up_to_domain   qmsandbox_storage  sandbox/domain/rules.hpp      fail"
      "domain_up_to_api       qmsandbox_domain   sandbox/api/views.hpp         fail"
      "domain_across_to_http  qmsandbox_domain   sandbox/http/message.hpp      fail"
      "web_up_to_api          qmsandbox_web      sandbox/api/replies.hpp       fail"
      "api_up_to_start        qmsandbox_api      sandbox/options.hpp           fail"
      "http_own               qmsandbox_http     sandbox/http/connection.hpp   pass"
      "api_down_to_domain     qmsandbox_api      sandbox/domain/service.hpp    pass"
      # The client's trees are not the sandbox's: only base/ is shared.
      "http_into_client_http  qmsandbox_http     http/rules.hpp                fail"
      "api_into_client_api    qmsandbox_api      api/client.hpp                fail"
      "http_to_base           qmsandbox_http     base/text.hpp                 pass")
endif()
