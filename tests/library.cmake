# Library scanner tests.
mirvado_test(library_names_test SOURCES library_names_test.cpp LINKS mirvado_library)
mirvado_test(library_process_test SOURCES library_process_test.cpp LINKS mirvado_platform)
