# The web pages and media in Debian's Chromium, driven by playwright-core: the
# admin app, the TV sign-in page, and a <video> playing a signed stream with its
# subtitle track. tests/browser/run.sh installs playwright-core from its lock file,
# then runs node's test runner over every tests/browser/*.test.js.
add_test(NAME browser COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh)
set_tests_properties(browser PROPERTIES
  ENVIRONMENT "MIRVADO_SERVER_BIN=$<TARGET_FILE:mirvado-server>;MIRVADO_ARTEFACTS=${CMAKE_BINARY_DIR}/browser-artefacts"
  TIMEOUT 900 LABELS browser)
