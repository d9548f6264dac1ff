# HTTP layer: the test toolkit other modules' tests reuse, and the HTTP tests.
add_library(mirvado_testsupport STATIC support/http_client.cpp support/test_server.cpp)
target_include_directories(mirvado_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(mirvado_testsupport PUBLIC mirvado_http CURL::libcurl GTest::gtest)

mirvado_test(http_tests
  SOURCES http_message_test.cpp http_router_test.cpp http_fileserve_test.cpp http_server_test.cpp
          http_request_head_test.cpp http_limits_test.cpp http_worker_pool_test.cpp
  LINKS mirvado_http mirvado_testsupport)
