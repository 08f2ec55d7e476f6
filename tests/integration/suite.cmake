# Integration scripts: the built quillmast against the real sandbox server,
# behind a real nginx (TLS, HTTP/2, gzip) and through a real tinyproxy.
# They install nothing; scripts/test installs nginx, tinyproxy and curl.
if(TARGET quillmast-sandbox)
  set(QM_IT_DIR ${CMAKE_CURRENT_LIST_DIR})
  set(QM_IT_CLIENT $<TARGET_FILE:quillmast>)
  set(QM_IT_SERVER $<TARGET_FILE:quillmast-sandbox>)
  add_test(NAME integration.sandbox_api
           COMMAND bash ${QM_IT_DIR}/sandbox_api.sh ${QM_IT_SERVER})
  add_test(NAME integration.sandbox_limits
           COMMAND bash ${QM_IT_DIR}/sandbox_limits.sh ${QM_IT_SERVER} $<TARGET_FILE:sandbox_load>)
  add_test(NAME integration.session
           COMMAND bash ${QM_IT_DIR}/session.sh ${QM_IT_CLIENT} ${QM_IT_SERVER})
  add_test(NAME integration.nginx_tls
           COMMAND bash ${QM_IT_DIR}/nginx_tls.sh ${QM_IT_CLIENT} ${QM_IT_SERVER})
  add_test(NAME integration.proxy
           COMMAND bash ${QM_IT_DIR}/proxy.sh ${QM_IT_CLIENT} ${QM_IT_SERVER})
  add_test(NAME integration.ci_example
           COMMAND bash ${QM_IT_DIR}/ci_example.sh ${QM_IT_CLIENT} ${QM_IT_SERVER} ${CMAKE_SOURCE_DIR})
  set_tests_properties(integration.sandbox_api integration.sandbox_limits integration.session integration.nginx_tls
                       integration.proxy integration.ci_example PROPERTIES TIMEOUT 300 LABELS integration)
  # Without a host name that leads back to loopback the proxy test cannot
  # send anything through the proxy and says so.
  set_tests_properties(integration.proxy PROPERTIES SKIP_RETURN_CODE 77)
endif()
