# varnox_test(NAME name LABEL unit|integration|display SOURCES ... LIBS ...)
# A GoogleTest executable registered with CTest under a label.
function(varnox_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  # A suite whose sources are not all there yet (work in progress in a shared
  # tree) builds as one failing test instead of breaking the configuration.
  set(missing "")
  foreach(source ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    if(NOT EXISTS ${source})
      list(APPEND missing ${source})
    endif()
  endforeach()
  if(missing)
    message(WARNING "test ${T_NAME}: missing ${missing}")
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_missing_sources.cpp)
    file(WRITE ${stub} "#include <gtest/gtest.h>\nTEST(MissingSources, ${T_NAME}) { FAIL() << \"missing: ${missing}\"; }\n")
    set(T_SOURCES ${stub})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    VARNOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VARNOX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  # Suites that run stand-in cores never overlap: most of them bind the
  # control port 9191 in the shared namespace.
  set(core_suites engine_lifecycle_test integration_fake_core integration_privileged_helper display_shell
                  net_commands_test net_open_browser_test tun_helper_test)
  if(T_NAME IN_LIST core_suites)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK stand_in_cores)
  endif()
endfunction()

# varnox_module(NAME name [DEPS ...]) in a module directory: a static library
# of every .cpp below it (an interface library while it has none yet).
function(varnox_module)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${M_NAME} STATIC ${sources})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC varnox_platform_core ${M_DEPS})
    # The backend modules refer to each other (core <-> engine <-> app); let
    # the linker see the cycle often enough to resolve every reference.
    set_property(TARGET ${M_NAME} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} INTERFACE varnox_platform_core ${M_DEPS})
  endif()
endfunction()
