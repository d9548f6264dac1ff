mirvado_test(server_tests SOURCES server/flags_test.cpp server/process_test.cpp
             LINKS mirvado_server mirvado_testsupport)
