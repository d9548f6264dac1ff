mirvado_test(api_tests SOURCES api/envelope_test.cpp LINKS mirvado_api)
