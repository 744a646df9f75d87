# How every library, test program and benchmark is compiled. Build speed is
# settled here, once, so that a new source file or a new area gets it without
# any edit of its own:
# - unity batches: the sources of a target are compiled KORVANA_UNITY_BATCH
#   at a time, so the headers they share are parsed and their inline code
#   compiled once per batch instead of once per file (sources must not clash:
#   no file-scope `using namespace`, file-specific names in anonymous
#   namespaces);
# - one precompiled header for all libraries (src/core/pch.hpp) and one for
#   all test programs (tests/support/pch.hpp), each built once and reused.
# - test programs and their doubles are compiled with -Og: their code runs
#   once per test, compiling it is half of a clean build, and -Og compiles in
#   about 60% of the time of -O2; the libraries under test keep -O2.
# - programs are linked with lld where the compiler can use it (about a third
#   of the CPU time of the default linker on the test programs).
# - the libraries and programs put each function in a section of its own
#   (-ffunction-sections), so the server's link can place the code serving
#   runs side by side (korvana_serving_order below).
# A source that must not share a batch gets the SKIP_UNITY_BUILD_INCLUSION
# property; a source with its own compile definitions is compiled alone.

option(KORVANA_UNITY_BUILD "Compile the sources of each target in batches" ON)
# Most of a batch's time goes to optimizing the inline code of the headers
# (JSON, formatting, the standard library) that every file instantiates
# again: 16 files a batch compile korvana_domains in about 80% of the CPU
# time of 8, while 32 gain nothing more and make each edit recompile twice
# as much.
set(KORVANA_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KORVANA_HAVE_LLD)
if(KORVANA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # The compiler puts code that runs once (static initialisers) and code
  # that rarely runs (error paths split off hot functions) into sections of
  # their own. GNU ld's script groups them apart from the rest; lld, told
  # to keep the prefixes, does the same. Mixed in, every such piece a start
  # faults in maps the kernel's fault-around window of serving code beside
  # it: measured on the server, 0.6 MB less of its code resident.
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()

# The targets that own the two precompiled headers. They compile one empty
# source with the same flags and definitions as their users, so the header
# each builds is valid for every target that reuses it.
set(korvana_pch_source ${CMAKE_BINARY_DIR}/korvana_pch_owner.cpp)
if(NOT EXISTS ${korvana_pch_source})
  file(WRITE ${korvana_pch_source} "// Owner of a shared precompiled header.\n")
endif()
add_library(korvana_pch OBJECT ${korvana_pch_source})
target_include_directories(korvana_pch PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(korvana_pch PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt
                                          Threads::Threads)
target_precompile_headers(korvana_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/core/pch.hpp)
# Each function in a section of its own, for the libraries and programs
# (the owner of their precompiled header compiles as they do).
set(KORVANA_CODE_SECTIONS -ffunction-sections)
target_compile_options(korvana_pch PRIVATE ${KORVANA_CODE_SECTIONS})

set(KORVANA_TEST_OPTIMIZE -Og)
if(KORVANA_BUILD_TESTS)
  add_library(korvana_test_pch OBJECT ${korvana_pch_source})
  target_include_directories(korvana_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(korvana_test_pch PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog
                                                 fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
  target_precompile_headers(korvana_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/pch.hpp)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(korvana_test_pch PRIVATE ${KORVANA_TEST_OPTIMIZE})
  endif()
endif()

# korvana_speed_up(<target> LIBRARY|TEST): the batches and the shared
# precompiled header for a target whose sources are all this project's.
function(korvana_speed_up target kind)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${KORVANA_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${KORVANA_UNITY_BATCH}
    UNITY_BUILD_MODE BATCH)
  if(KORVANA_UNITY_BUILD)
    # A batch includes its .cpp files, so GCC takes them for headers and warns
    # about classes whose members use the file's anonymous namespace: a
    # warning for headers shared between files, which these are not.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM korvana_test_pch)
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(${target} PRIVATE ${KORVANA_TEST_OPTIMIZE})
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM korvana_pch)
    target_compile_options(${target} PRIVATE ${KORVANA_CODE_SECTIONS})
  endif()
endfunction()

# korvana_serving_order(<target> <file>): links <target> with the functions
# named in <file> (mangled, one a line, hottest first) placed first in its
# code, side by side. After start-up the server takes its code out of the
# page tables (core::drop_new_code_pages), and what serving runs comes
# back a fault at a time, each fault mapping the kernel's window of
# neighbouring pages: scattered over the whole of .text, a little serving
# code kept most of .text mapped. A name the code no longer has is skipped
# in silence (a stale list costs memory, never the build);
# bench/serving_order.sh writes the list anew.
function(korvana_serving_order target file)
  if(NOT KORVANA_HAVE_LLD OR NOT EXISTS ${file})
    return()
  endif()
  target_link_options(${target} PRIVATE
    -Wl,--symbol-ordering-file=${file} -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()

# korvana_library(<name> [DIRS dir...] [DEPS target...] [PRIVATE_DEPS target...])
# One static library per area: every .cpp below the given folders.
function(korvana_library name)
  cmake_parse_arguments(K "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT K_DIRS)
    set(K_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(dir ${K_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
  korvana_speed_up(${name} LIBRARY)
endfunction()

# The headers of the browser part of the test doubles (tests/support).
set(KORVANA_BROWSER_SUPPORT_INCLUDE
  "tests/support/(chromium_harness|fake_browser_agent|browser/)")

# korvana_test(<name> [SHARDS n] [COST seconds] [DEPS target...] [SOURCES file...]):
# one GoogleTest program of every *_test.cpp (and the headers beside them) in
# the calling folder and its subfolders, registered with CTest as one suite;
# a subfolder with a CMakeLists.txt of its own holds a suite of its own and is
# left out. It links the core test doubles
# (korvana_test_support), and the browser part (korvana_test_browser) when
# one of its files includes a header of that part.
function(korvana_test name)
  cmake_parse_arguments(K "" "SHARDS;COST" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB_RECURSE local_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  file(GLOB_RECURSE own_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(own_list ${own_suites})
    get_filename_component(own_dir ${own_list} DIRECTORY)
    foreach(kind found local_headers)
      set(kept)
      foreach(file ${${kind}})
        string(FIND "${file}" "${own_dir}/" at)
        if(NOT at EQUAL 0)
          list(APPEND kept ${file})
        endif()
      endforeach()
      set(${kind} ${kept})
    endforeach()
  endforeach()
  set(support korvana_test_support)
  foreach(file ${found} ${local_headers})
    file(STRINGS ${file} browser_includes REGEX "#include \"${KORVANA_BROWSER_SUPPORT_INCLUDE}")
    if(browser_includes)
      set(support korvana_test_browser)
    endif()
  endforeach()
  add_executable(${name} ${found} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} ${support} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE ${KORVANA_SOURCE_ROOT_DEFINE})
  korvana_speed_up(${name} TEST)
  # Readers of outside documents run in the reader program, mail connections
  # in the mail module (both found above the test program in the build tree).
  if(TARGET ai-korvana-reader)
    add_dependencies(${name} ai-korvana-reader korvana_mail_module)
  endif()
  # A long suite runs as SHARDS CTest entries, each a slice of its tests,
  # so ctest -j spreads it over the cores.
  set(entries)
  if(K_SHARDS AND K_SHARDS GREATER 1)
    math(EXPR last "${K_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}_${i} PROPERTIES TIMEOUT 1800
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${K_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND entries ${name}_${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
    set(entries ${name})
  endif()
  # COST: about how many seconds an entry runs. ctest -j starts the costliest
  # first; in a fresh build folder, without the times of an earlier run, a
  # long suite left to the end of the list would otherwise run alone on one
  # core while the others sit idle.
  if(K_COST)
    set_tests_properties(${entries} PROPERTIES COST ${K_COST})
  endif()
endfunction()
