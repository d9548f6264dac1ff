# mirvado_embed(TARGET DIR): compiles every file below DIR into a sorted table of
# embedded files (see http/embedded.h), rebuilt whenever a file changes.
function(mirvado_embed target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    WORKING_DIRECTORY ${dir}
    COMMENT "Embedding ${dir}")
  foreach(f IN LISTS files)
    set_property(SOURCE ${out} APPEND PROPERTY OBJECT_DEPENDS ${dir}/${f})
    add_custom_command(OUTPUT ${out} APPEND DEPENDS ${dir}/${f})
  endforeach()
  add_library(${target} STATIC ${out})
endfunction()
