# mirvado_module(NAME LINKS deps...): a static library from src/NAME/*.cpp.
# A module without sources yet becomes an interface library, so the graph stays whole.
#
# Module boundaries are enforced by the include path: every module gets a folder of
# its own in the build tree, modules/NAME, holding one symlink NAME -> src/NAME. That
# folder is the module's only include folder and is PUBLIC, so a target sees exactly
# the headers of the modules it links (directly or through their links): an include
# of a module it may not use ("server/app.h" from api) fails to compile.
function(mirvado_module_include_dir name out)
  set(dir ${CMAKE_BINARY_DIR}/modules/${name})
  file(MAKE_DIRECTORY ${dir})
  if(NOT IS_SYMLINK ${dir}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${dir}/${name} SYMBOLIC)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

function(mirvado_module name)
  cmake_parse_arguments(M "" "" "LINKS" ${ARGN})
  mirvado_module_include_dir(${name} inc)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(mirvado_${name} STATIC ${srcs})
    target_include_directories(mirvado_${name} PUBLIC ${inc})
    target_link_libraries(mirvado_${name} PUBLIC ${M_LINKS})
  else()
    add_library(mirvado_${name} INTERFACE)
    target_include_directories(mirvado_${name} INTERFACE ${inc})
    target_link_libraries(mirvado_${name} INTERFACE ${M_LINKS})
  endif()
endfunction()

# mirvado_module_part(TARGET NAME): TARGET is built from generated sources that
# belong to module NAME; it sees only that module's own headers and exposes no
# include folder of its own (the module does).
function(mirvado_module_part target name)
  mirvado_module_include_dir(${name} inc)
  target_include_directories(${target} PRIVATE ${inc})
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
