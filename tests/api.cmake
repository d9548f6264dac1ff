mirvado_test(api_tests SOURCES api/envelope_test.cpp api/hashing_test.cpp LINKS mirvado_api)
