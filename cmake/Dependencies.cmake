# Third-party libraries, all from Debian packages (scripts/install-dependencies.sh).
#
# Each library a subsystem links is declared once here, with how to find it:
#
#   orvo_dependency(<target> PKG_CONFIG <module>)
#   orvo_dependency(<target> PACKAGE <package> [VERSION <version>] [PC <module>])
#
# The same declarations find the library for this build, write what the
# installed package configuration needs to find it again for exactly the
# components that use it (cmake/Install.cmake), and name the pkg-config
# modules that orvo.pc requires (PC names the module of a CMake package
# that has one).
#
# Built on its own, Orvo needs every one of them. Added to another project
# with add_subdirectory(), it looks for each quietly, and a subsystem whose
# libraries are missing is left out (cmake/Subsystem.cmake), so that a
# program that uses only the env files needs only what they need.
find_package(PkgConfig REQUIRED)

function(orvo_dependency target)
  cmake_parse_arguments(ARG "" "PKG_CONFIG;PACKAGE;VERSION;PC" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" key)
  if(ARG_PKG_CONFIG)
    string(REGEX REPLACE "^PkgConfig::" "" prefix "${target}")
    set(find "pkg_check_modules(${prefix} @MODE@ IMPORTED_TARGET @GLOBAL@ ${ARG_PKG_CONFIG})")
    set(module "${ARG_PKG_CONFIG}")
  else()
    set(find "find_package(${ARG_PACKAGE} ${ARG_VERSION} @MODE@ @GLOBAL@)")
    set(module "${ARG_PC}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVO_DEPENDENCIES ${target})
  set_property(GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_FIND "${find}")
  set_property(GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_MODULE "${module}")
  set_property(GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_NAME
               "${ARG_PKG_CONFIG}${ARG_PACKAGE}")

  if(PROJECT_IS_TOP_LEVEL)
    set(MODE REQUIRED)
  else()
    set(MODE QUIET)
  endif()
  set(GLOBAL GLOBAL)
  string(CONFIGURE "${find}" code @ONLY)
  cmake_language(EVAL CODE "${code}")
endfunction()

# orvo_dependency_code(<target> <mode> <variable>): the CMake code that finds
# <target> in a package configuration file, QUIET or REQUIRED.
function(orvo_dependency_code target mode variable)
  string(MAKE_C_IDENTIFIER "${target}" key)
  get_property(find GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_FIND)
  if(NOT find)
    message(FATAL_ERROR "${target} is not declared in cmake/Dependencies.cmake")
  endif()
  set(MODE ${mode})
  set(GLOBAL "")
  string(CONFIGURE "${find}" code @ONLY)
  set(${variable} "${code}" PARENT_SCOPE)
endfunction()

orvo_dependency(nlohmann_json::nlohmann_json PACKAGE nlohmann_json VERSION 3.11 PC nlohmann_json)
orvo_dependency(PkgConfig::SODIUM PKG_CONFIG libsodium)
orvo_dependency(PkgConfig::UTF8PROC PKG_CONFIG libutf8proc)
orvo_dependency(PkgConfig::PLIST PKG_CONFIG libplist-2.0)
# sd-bus, for asking polkitd (platform_polkit, and so orvo-app alone); the
# broker and the client link none of it.
orvo_dependency(PkgConfig::SYSTEMD PKG_CONFIG libsystemd)
# The Secret Service, where the key store's master key is kept.
orvo_dependency(PkgConfig::LIBSECRET PKG_CONFIG libsecret-1)
# Git repositories: their ignore rules and history, for the leak scan.
orvo_dependency(PkgConfig::LIBGIT2 PKG_CONFIG libgit2)
orvo_dependency(tomlplusplus::tomlplusplus PACKAGE tomlplusplus VERSION 3 PC tomlplusplus)
orvo_dependency(Threads::Threads PACKAGE Threads)

if(ORVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# OpenSSL's SHA-256, only as the peer that the tests and the benchmarks
# measure our own against: no Orvo library links it.
if(ORVO_BUILD_TESTS OR ORVO_BUILD_BENCHMARKS)
  pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET GLOBAL libcrypto)
endif()
if(ORVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
