# mirvado_module(NAME LINKS deps...): a static library from src/NAME/*.cpp.
# A module without sources yet becomes an interface library, so the graph stays whole.
function(mirvado_module name)
  cmake_parse_arguments(M "" "" "LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(mirvado_${name} STATIC ${srcs})
    target_include_directories(mirvado_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(mirvado_${name} PUBLIC ${M_LINKS})
  else()
    add_library(mirvado_${name} INTERFACE)
    target_include_directories(mirvado_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(mirvado_${name} INTERFACE ${M_LINKS})
  endif()
endfunction()

# mirvado_test(NAME SOURCES... LINKS deps...): one GoogleTest executable registered with CTest.
function(mirvado_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE MIRVADO_SERVER_BIN="$<TARGET_FILE:mirvado-server>")
  add_dependencies(${name} mirvado-server)  # process tests run the built executable
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
