# The two functions every library folder uses to declare itself and its unit
# tests, so a folder's CMakeLists.txt is a few lines beside its sources.
#
#   ov_library(<name> SOURCES … [PUBLIC_DEPS …] [PRIVATE_DEPS …] [DEFINITIONS …])
#   ov_test(<name> SOURCES … [DEPS …] [LABELS …] [TIMEOUT seconds])
#
# Includes name the area: a library under core/<area>/ or launcher/<area>/
# exports its root (core/ or launcher/), so "store/commit.h" or
# "paint/painter.h" resolve from anywhere that links it.

function(_ov_include_root out)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*$" "" _top "${_rel}")
  set(${out} ${PROJECT_SOURCE_DIR}/${_top} PARENT_SCOPE)
endfunction()

# One precompiled header shared by a family of targets (REUSE_FROM), made
# once, on an empty object of its own. The targets that reuse it must be
# built with its flags and definitions: GCC refuses it otherwise, and
# -Werror makes that an error.
function(_ov_shared_pch name)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// The precompiled header's own object; it defines nothing.\n")
  add_library(${name} STATIC ${_src})
  if(P_LIBS)
    target_link_libraries(${name} PUBLIC ${P_LIBS})
  endif()
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# The standard headers nearly every library source includes (<filesystem>
# alone is half a second a file), parsed once for all of them.
function(_ov_library_pch)
  _ov_shared_pch(ov_library_pch HEADERS
    <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <functional> <memory> <optional> <span> <string>
    <string_view> <thread> <utility> <variant> <vector>)
endfunction()

function(ov_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;DEFINITIONS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    # A dependency's own compile options (SDL2's -D_REENTRANT, say) change
    # what the standard headers mean, and GCC then refuses the shared header.
    set(_pch ${OV_PCH})
    foreach(_dep IN LISTS L_PUBLIC_DEPS L_PRIVATE_DEPS)
      if(TARGET ${_dep})
        get_target_property(_opts ${_dep} INTERFACE_COMPILE_OPTIONS)
        if(_opts)
          set(_pch OFF)
        endif()
      endif()
    endforeach()
    if(_pch)
      _ov_library_pch()
      target_precompile_headers(${name} REUSE_FROM ov_library_pch)
    endif()
    _ov_include_root(_root)
    target_include_directories(${name} PUBLIC ${_root} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    if(L_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${L_DEFINITIONS})
    endif()
  else()
    # A header-only library.
    add_library(${name} INTERFACE)
    _ov_include_root(_root)
    target_include_directories(${name} INTERFACE ${_root} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_DEPS})
  endif()
endfunction()

# GoogleTest, fmt and the standard headers the tests use, parsed once for
# every test program rather than once per file: they are about a quarter of a
# test file's compile time.
function(_ov_test_pch)
  _ov_shared_pch(ov_test_pch LIBS GTest::gtest fmt::fmt HEADERS
    <gtest/gtest.h> <fmt/format.h>
    <algorithm> <chrono> <cstring> <filesystem> <fstream> <functional> <optional> <string> <thread> <vector>)
endfunction()

# One test program, one CTest test. A no-op when tests are off, and in a
# tree linked as it ships (demo) for every test but those labelled ship: the
# ci tree holds the others, and a tree lists only the tests it builds.
# Callers that go on with the target check that it exists.
function(ov_test name)
  if(NOT OV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  if(OV_SHIP AND NOT "ship" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ${T_LIBS} GTest::gtest GTest::gtest_main fmt::fmt)
  if(OV_PCH)
    _ov_test_pch()
    target_precompile_headers(${name} REUSE_FROM ov_test_pch)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "OV_SOURCE_DIR=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# Embeds files as byte arrays at build time:
#   ov_embed(<target> NAMESPACE <ns> FILES <symbol>=<path> …)
# writes <target>_embedded.h / .cpp into the build tree with one
#   extern const std::span<const std::uint8_t> <ns>::<symbol>;
# per file, and adds the source to <target>.
function(ov_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(_cpp ${_dir}/${target}_embedded.cpp)
  if(NOT E_HEADER)
    set(E_HEADER ${target}_embedded.h)
  endif()
  set(_h ${_dir}/${E_HEADER})
  set(_pairs "")
  set(_deps "")
  foreach(_f IN LISTS E_FILES)
    string(REGEX REPLACE "=.*$" "" _sym "${_f}")
    string(REGEX REPLACE "^[^=]*=" "" _path "${_f}")
    if(NOT IS_ABSOLUTE "${_path}")
      set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${_path})
    endif()
    list(APPEND _pairs "${_sym}=${_path}")
    list(APPEND _deps ${_path})
  endforeach()
  string(REPLACE ";" "|" _pairs_arg "${_pairs}")
  add_custom_command(
    OUTPUT ${_cpp} ${_h}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${_cpp} -DOUT_H=${_h} -DNAMESPACE=${E_NAMESPACE}
            "-DPAIRS=${_pairs_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${_deps} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_cpp} ${_h})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
