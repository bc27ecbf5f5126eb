# Small helpers that keep each module's CMakeLists.txt a few lines long.

# Adds every immediate subfolder of DIR that has a CMakeLists.txt.
function(tessel_add_subdirectories dir)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child ${children})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
            add_subdirectory(${dir}/${child})
        endif()
    endforeach()
endfunction()

# tessel_platform_layer(NAME [LIBS ...])
# A static library `platform_<NAME>` from every .cpp in the current folder, with the
# platform folder on the include path (`#include "Http/HttpSession.h"`).
function(tessel_platform_layer name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(platform_${name} STATIC ${sources})
    target_include_directories(platform_${name} PUBLIC ${PROJECT_SOURCE_DIR}/platform)
    target_link_libraries(platform_${name} PUBLIC ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY TESSEL_PLATFORM_LAYERS platform_${name})
    tessel_unity_build(platform_${name})
    tessel_precompiled_headers(platform_${name})
endfunction()

# tessel_test_suite(NAME [SOURCES ...] [LIBS ...] [LABELS ...])
# One GoogleTest executable per module; sources default to every .cpp in the folder.
function(tessel_test_suite name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Every test runs in a process of its own. Linked position-dependent, a suite starts without
    # the dynamic loader applying close to a million relative relocations first, which was most of
    # the start-up cost of each of the hundreds of test processes.
    target_link_options(${name} PRIVATE -no-pie)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
    tessel_unity_build(${name})
    tessel_precompiled_headers(${name} TEST)
    set(properties TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# Cold builds (CI starts without a compiler cache) spent most of their time parsing the same large
# headers and instantiating the same templates in every file. Each target's files are therefore
# compiled in batches (unity build), and the heavy third-party headers are precompiled once and
# reused by every target whose compile flags match.
option(TESSEL_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TESSEL_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
option(TESSEL_PRECOMPILED_HEADERS "Precompile the heavy third-party headers" ON)

# A source that cannot share a batch (file-local names clashing with another file's) is marked in
# its folder's CMakeLists.txt: set_source_files_properties(Foo.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
function(tessel_unity_build target)
    if(TESSEL_UNITY_BUILD)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSEL_UNITY_BATCH_SIZE})
    endif()
endfunction()

# The headers behind most of the compile time. A precompiled header is only valid for compiles with
# the same code-generation flags and the same predefined macros the headers look at, so there are
# two hosts: one for the static libraries and one for the test executables (with GoogleTest and its
# definitions). Both compile position-independent code: Qt asks it of every target that links it,
# and a test executable compiled otherwise could not use the shared header. Headers
# whose meaning depends on a definition only some targets have (SQLiteCpp, cpp-httplib) stay out.
set(TESSEL_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
    <sstream> <stdexcept> <string> <string_view> <system_error> <thread> <tuple> <unordered_map>
    <utility> <variant> <vector>
    <nlohmann/json.hpp> <sdbus-c++/sdbus-c++.h> <curl/curl.h>)

function(_tessel_pch_host host kind)
    if(TARGET ${host})
        return()
    endif()
    find_package(nlohmann_json REQUIRED)
    find_package(sdbus-c++ REQUIRED)
    find_package(CURL REQUIRED)
    set(source ${PROJECT_BINARY_DIR}/${host}.cpp)
    set(libs nlohmann_json::nlohmann_json SDBusCpp::sdbus-c++ CURL::libcurl)
    # The headers are C++ only; a C source (generated code) gets a trivial header of its own.
    set(headers "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
    foreach(header ${TESSEL_PCH_HEADERS})
        string(REPLACE ">" "$<ANGLE-R>" header "${header}")
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    if(kind STREQUAL "test")
        file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
        add_executable(${host} ${source})
        list(APPEND libs GTest::gtest GTest::gmock)
        list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    else()
        file(CONFIGURE OUTPUT ${source} CONTENT "// Only hosts the shared precompiled header.\n")
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${host}.c CONTENT "/* Only hosts the shared precompiled header. */\n")
        add_library(${host} STATIC ${source} ${PROJECT_BINARY_DIR}/${host}.c)
    endif()
    target_link_libraries(${host} PRIVATE ${libs})
    target_compile_options(${host} PRIVATE -fPIC)
    if(kind STREQUAL "test")
        _tessel_test_code_options(${host})
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
endfunction()

# In sanitizer builds, the tests' own code is compiled unoptimised: a test suite's batch compiles
# about a fifth faster, and the time the tests run is spent in the library, which stays optimised.
function(_tessel_test_code_options target)
    if(TESSEL_SANITIZE)
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# tessel_precompiled_headers(TARGET [TEST]): TARGET reuses the shared precompiled header of the
# static libraries, or with TEST the one of the test executables.
function(tessel_precompiled_headers target)
    if(NOT TESSEL_PRECOMPILED_HEADERS)
        return()
    endif()
    cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
    if(ARG_TEST)
        _tessel_pch_host(tessel_pch_tests test)
        target_precompile_headers(${target} REUSE_FROM tessel_pch_tests)
        target_compile_options(${target} PRIVATE -fPIC)
        _tessel_test_code_options(${target})
    else()
        _tessel_pch_host(tessel_pch_libs lib)
        target_precompile_headers(${target} REUSE_FROM tessel_pch_libs)
    endif()
    # A header that cannot be used (flags differ) is parsed as usual; that costs time, not correctness.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
endfunction()
