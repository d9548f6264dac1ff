# Library scanner tests.
mirvado_test(library_names_test SOURCES library_names_test.cpp LINKS mirvado_library)
mirvado_test(library_process_test SOURCES library_process_test.cpp LINKS mirvado_platform)
mirvado_test(library_scan_test
  SOURCES library_scan_test.cpp library_parts_test.cpp support/media.cpp support/library_fake_tmdb.cpp
  LINKS mirvado_library)
mirvado_test(library_probe_test
  SOURCES library_probe_test.cpp support/media.cpp
  LINKS mirvado_library)
target_compile_definitions(library_probe_test PRIVATE MIRVADO_PROBE_BIN="$<TARGET_FILE:mirvado-probe>")
add_dependencies(library_probe_test mirvado-probe)
