mirvado_test(common_tests SOURCES common/text_test.cpp LINKS mirvado_common)
