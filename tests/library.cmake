# Library scanner tests.
mirvado_test(library_names_test SOURCES library_names_test.cpp LINKS mirvado_library)
mirvado_test(library_process_test SOURCES library_process_test.cpp LINKS mirvado_platform)
mirvado_test(library_scan_test
  SOURCES library_scan_test.cpp library_parts_test.cpp library_queue_test.cpp support/media.cpp
          support/library_fake_tmdb.cpp
  LINKS mirvado_library)
target_compile_definitions(library_scan_test PRIVATE MIRVADO_PROBE_BIN="$<TARGET_FILE:mirvado-probe>")
add_dependencies(library_scan_test mirvado-probe)
# The probe helper tests run the helper, not the server, so they do not wait for
# the server's build.
add_executable(library_probe_test library_probe_test.cpp support/media.cpp)
target_link_libraries(library_probe_test PRIVATE mirvado_library GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(library_probe_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(library_probe_test PRIVATE MIRVADO_PROBE_BIN="$<TARGET_FILE:mirvado-probe>")
add_dependencies(library_probe_test mirvado-probe)
add_test(NAME library_probe_test COMMAND library_probe_test)
set_tests_properties(library_probe_test PROPERTIES TIMEOUT 900)
# The helper's pictures against ffmpeg's, and the artwork of scans with helpers.
add_executable(library_pictures_test library_pictures_test.cpp support/media.cpp)
target_link_libraries(library_pictures_test PRIVATE mirvado_library GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(library_pictures_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(library_pictures_test PRIVATE MIRVADO_PROBE_BIN="$<TARGET_FILE:mirvado-probe>")
add_dependencies(library_pictures_test mirvado-probe)
add_test(NAME library_pictures_test COMMAND library_pictures_test)
set_tests_properties(library_pictures_test PROPERTIES TIMEOUT 900)
