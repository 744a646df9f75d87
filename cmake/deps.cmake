# Third-party libraries, all from Debian 12 packages (see scripts/packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLiteCpp REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
# Boost.URL, like the small libraries below, is linked from its archive.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
set(Boost_USE_STATIC_LIBS OFF)
find_package(GTest REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(KORVANA_PUGIXML REQUIRED IMPORTED_TARGET GLOBAL pugixml)
find_package(yaml-cpp REQUIRED)

# Small libraries the program uses everywhere are linked from their archives
# (shipped with their -dev packages) rather than loaded at every start: each
# shared library costs the loader a relocation pass and lengthens every
# symbol lookup. SQLite, which every start uses, stays shared. Without an
# archive the shared library is used.
# korvana_link_archive(<new target> <archive> <target giving the headers>)
function(korvana_link_archive name archive headers_from)
  find_library(KORVANA_ARCHIVE_${name} NAMES ${archive})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  if(KORVANA_ARCHIVE_${name})
    target_link_libraries(${name} INTERFACE ${KORVANA_ARCHIVE_${name}})
    target_include_directories(${name} INTERFACE
      $<TARGET_PROPERTY:${headers_from},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${name} INTERFACE ${headers_from})
  endif()
endfunction()
# libcrypto is opened on first use (src/core/libcrypto_lazy.cpp): the areas
# that call it take its headers only, and a start does not load it.
add_library(korvana_crypto_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(korvana_crypto_headers INTERFACE
  $<TARGET_PROPERTY:OpenSSL::Crypto,INTERFACE_INCLUDE_DIRECTORIES>)
korvana_link_archive(korvana_pcre2 libpcre2-8.a PkgConfig::PCRE2)
korvana_link_archive(korvana_pugixml libpugixml.a PkgConfig::KORVANA_PUGIXML)
korvana_link_archive(korvana_yaml_cpp libyaml-cpp.a yaml-cpp)
