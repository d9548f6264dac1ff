# Accounts, device sessions and profiles: pure pieces, then the endpoints over HTTP
# against an in-process server with a real database.
mirvado_test(accounts_unit_tests SOURCES accounts/credentials_test.cpp LINKS mirvado_api)
mirvado_test(accounts_http_tests
  SOURCES accounts/sessions_test.cpp accounts/signin_test.cpp accounts/account_test.cpp
          accounts/profiles_test.cpp accounts/concurrency_test.cpp
          accounts/hostile_test.cpp
  LINKS mirvado_server mirvado_testsupport)
