mirvado_test(store_tests SOURCES store_test.cpp store_pool_test.cpp LINKS mirvado_store)
