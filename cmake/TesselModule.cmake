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
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
    set(properties TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
