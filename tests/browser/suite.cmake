# The web pages in a real browser: headless Chromium from Debian's packages,
# driven by puppeteer-core (package-lock.json here; web_pages.sh installs it
# with npm ci when it is missing); scripts/test installs chromium and Node.
# Screenshots of each page stay in the build tree beside the test's output.
if(TARGET quillmast-sandbox)
  add_test(NAME ${QM_TEST_PREFIX}browser.web_pages
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/web_pages.sh $<TARGET_FILE:quillmast>
                   $<TARGET_FILE:quillmast-sandbox> ${CMAKE_BINARY_DIR}/tests/browser/web_pages)
  set_tests_properties(${QM_TEST_PREFIX}browser.web_pages PROPERTIES TIMEOUT 300 LABELS "integration;browser"
                       ENVIRONMENT ${QM_CHILD_PROCESS_ENV})
endif()
