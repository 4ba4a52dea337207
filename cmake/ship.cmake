# The shipping build's libraries: the same target names the libraries link to
# in every build, each meaning a static archive here, so that the launcher's
# loader needs glibc's libraries and libgcc_s and nothing else.
#
# - Debian's own static archives where they serve (OpenSSL, zlib, libsodium,
#   libzstd, libpng, libjpeg, FreeType with brotli, AGG, ICU's code);
# - SDL2, libcurl and fmt built from their Debian source packages by
#   tools/third-party (Debian's libSDL2.a links every display and sound
#   library, its libcurl.a needs Kerberos, SASL and GnuTLS, and there is no
#   libfmt.a);
# - ICU's data cut to what the launcher reads (cmake/icu_data.cmake);
# - libstdc++ linked in, libgcc_s not: libgcc_eh.a needs glibc 2.35.

# The environment may name a folder that outlives the work tree (CI keeping
# the builds between fresh clones on one machine).
set(_ov_third_party ${PROJECT_SOURCE_DIR}/build/third-party)
if(DEFINED ENV{OV_THIRD_PARTY_DIR})
  set(_ov_third_party $ENV{OV_THIRD_PARTY_DIR})
endif()
set(OV_THIRD_PARTY_DIR ${_ov_third_party} CACHE PATH
    "Where tools/third-party keeps the SDL2, libcurl and fmt builds, shared by the build trees")

# The folders of the build stay out of what it compiles (__FILE__ in
# OpenSSL's and fmt's macros, expanded in our sources and in their headers):
# the shipped launcher names no folder of the packager's, and the same
# commit and settings give the same bytes wherever they are built. The most
# specific folder goes last, where GCC looks first.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${OV_THIRD_PARTY_DIR}=third-party
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/tools/third-party ${OV_THIRD_PARTY_DIR}
                RESULT_VARIABLE _ov_rc OUTPUT_VARIABLE _ov_out)
if(NOT _ov_rc EQUAL 0)
  message(FATAL_ERROR "tools/third-party could not build SDL2, libcurl and fmt (see above)")
endif()
# Changed options, or a build removed from the shared folder, make the next
# build configure (and so build them) again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/third-party)
foreach(_ov_name sdl2 curl fmt)
  string(REGEX MATCH "(^|\n)${_ov_name} ([^\n]*)" _ov_match "${_ov_out}")
  set(_ov_${_ov_name} ${CMAKE_MATCH_2})
  cmake_path(GET CMAKE_MATCH_2 PARENT_PATH _ov_work)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ov_work}/done)
endforeach()

# _ov_archive(<target> <archive name> [PATHS dirs] [PKG module] [INCLUDES dirs] [OPTIONS flags] [LINK items])
# An imported static library lib<name>.a; PKG takes the header folders and
# compile flags from that pkg-config module, LINK names what the archive needs.
function(_ov_archive target name)
  cmake_parse_arguments(A "" "PKG" "PATHS;INCLUDES;OPTIONS;LINK" ${ARGN})
  # Not cached: a rebuilt third-party library lies in a folder of its own.
  if(A_PATHS)
    find_library(_ov_archive NAMES lib${name}.a PATHS ${A_PATHS} NO_DEFAULT_PATH NO_CACHE REQUIRED)
  else()
    find_library(_ov_archive NAMES lib${name}.a NO_CACHE REQUIRED)
  endif()
  if(A_PKG)
    pkg_check_modules(_OV_PKG_${name} REQUIRED QUIET ${A_PKG})
    list(APPEND A_INCLUDES ${_OV_PKG_${name}_INCLUDE_DIRS})
    list(APPEND A_OPTIONS ${_OV_PKG_${name}_CFLAGS_OTHER})
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_ov_archive}
    INTERFACE_INCLUDE_DIRECTORIES "${A_INCLUDES}" INTERFACE_COMPILE_OPTIONS "${A_OPTIONS}"
    INTERFACE_LINK_LIBRARIES "${A_LINK}")
endfunction()

_ov_archive(ZLIB::ZLIB z)
_ov_archive(OpenSSL::Crypto crypto LINK Threads::Threads ${CMAKE_DL_LIBS})
_ov_archive(OpenSSL::SSL ssl LINK OpenSSL::Crypto)
_ov_archive(PkgConfig::SODIUM sodium LINK Threads::Threads)
_ov_archive(PkgConfig::ZSTD zstd LINK Threads::Threads)
_ov_archive(PNG::PNG png16 PKG libpng LINK ZLIB::ZLIB m)
_ov_archive(JPEG::JPEG jpeg)
_ov_archive(ov_brotlicommon brotlicommon)
_ov_archive(ov_brotlidec brotlidec LINK ov_brotlicommon)
_ov_archive(Freetype::Freetype freetype PKG freetype2 LINK PNG::PNG ZLIB::ZLIB ov_brotlidec m)
_ov_archive(PkgConfig::AGG agg_pic PKG libagg)
_ov_archive(CURL::libcurl curl PATHS ${_ov_curl}/lib INCLUDES ${_ov_curl}/include
  LINK OpenSSL::SSL ZLIB::ZLIB Threads::Threads)
_ov_archive(PkgConfig::SDL2 SDL2 PATHS ${_ov_sdl2}/lib INCLUDES ${_ov_sdl2}/include ${_ov_sdl2}/include/SDL2
  OPTIONS -D_REENTRANT LINK m Threads::Threads rt ${CMAKE_DL_LIBS})
_ov_archive(fmt::fmt fmt PATHS ${_ov_fmt}/lib INCLUDES ${_ov_fmt}/include)

# ICU's code from Debian, its data our own cut of Debian's.
pkg_check_modules(_OV_ICU REQUIRED QUIET icu-uc)
string(REGEX MATCH "^[0-9]+" _ov_icu_major ${_OV_ICU_VERSION})
find_library(OV_ARCHIVE_icudata NAMES libicudata.a REQUIRED)
find_program(OV_ICUPKG icupkg REQUIRED)
find_program(OV_GENCCODE genccode REQUIRED)
enable_language(ASM)
set(_ov_icu_s ${CMAKE_BINARY_DIR}/generated/icu/icudt${_ov_icu_major}l_dat.S)
add_custom_command(
  OUTPUT ${_ov_icu_s}
  COMMAND ${CMAKE_COMMAND} -DICUDATA=${OV_ARCHIVE_icudata} -DICU_MAJOR=${_ov_icu_major} -DOUT=${_ov_icu_s}
          -DWORK=${CMAKE_BINARY_DIR}/generated/icu/work -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DICUPKG=${OV_ICUPKG} -DGENCCODE=${OV_GENCCODE} -P ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake
  DEPENDS ${OV_ARCHIVE_icudata} ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake
  COMMENT "Cutting ICU's data to the host-name mapping"
  VERBATIM)
add_library(ov_icu_data STATIC ${_ov_icu_s})
_ov_archive(PkgConfig::ICU icuuc PKG icu-uc LINK ov_icu_data Threads::Threads m ${CMAKE_DL_LIBS})
