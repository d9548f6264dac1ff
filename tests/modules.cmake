# Module boundaries: each probe compiles tests/server/module_probe.cpp including one
# header, in a target that links one module only. A module sees the headers of the
# modules it links and nothing else, so an include against the direction of the
# module graph fails to compile. The probes are not part of the normal build; each
# test builds its own probe (one at a time: they share the build tree).
set(module_probes
  # module    header                expectation
  "api        server/app.h          refused"
  "api        library/library.h     refused"
  "api        store/store.h         ok"
  "api        http/message.h        ok"
  "api        common/text.h         ok"
  "store      api/envelope.h        refused"
  "store      http/message.h        refused"
  "store      common/log.h          ok"
  "http       store/store.h         refused"
  "http       api/envelope.h        refused"
  "http       platform/file.h       ok"
  "platform   store/store.h         refused"
  "platform   http/message.h        refused"
  "common     platform/paths.h      refused"
  "library    api/envelope.h        refused"
  "library    server/app.h          refused"
  "library    http/message.h        refused"
  "library    store/store.h         ok"
  "server     api/context.h         ok"
  "server     library/library.h     ok")
set(n 0)
foreach(probe IN LISTS module_probes)
  string(REGEX REPLACE " +" ";" fields "${probe}")
  list(GET fields 0 module)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  math(EXPR n "${n} + 1")
  set(target module_probe_${n}_${module})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/server/module_probe.cpp)
  target_link_libraries(${target} PRIVATE mirvado_${module})
  target_compile_definitions(${target} PRIVATE PROBE_HEADER="${header}")
  add_test(NAME module_boundary_${n}_${module}_${expect}
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=${target} -DEXPECT=${expect}
            -DHEADER=${header} -P ${CMAKE_CURRENT_SOURCE_DIR}/server/check_build.cmake)
  set_tests_properties(module_boundary_${n}_${module}_${expect} PROPERTIES
    RESOURCE_LOCK build_tree TIMEOUT 300 LABELS modules)
endforeach()
