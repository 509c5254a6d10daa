# What the small ThreadSanitizer builds share: each is a project of its own (scripts/test
# configures it apart from the main build, which cannot mix sanitizers) that compiles
# one test program from the few sources its race tests need, so the sanitizer build
# stays small. A project includes this file and calls velmora_tsan_test once.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The repository's root, one folder above this file's.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VELMORA_ROOT)

find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# velmora_tsan_test(NAME SOURCES <files under the root>... [LIBRARIES <targets>...])
# The program sees the whole of src/ and tests/, and finds the source tree's fixtures
# through VELMORA_SOURCE_DIR.
function(velmora_tsan_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  list(TRANSFORM arg_SOURCES PREPEND ${VELMORA_ROOT}/)
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${VELMORA_ROOT}/src ${VELMORA_ROOT}/tests)
  target_compile_definitions(${name} PRIVATE VELMORA_SOURCE_DIR="${VELMORA_ROOT}")
  target_compile_options(${name} PRIVATE -fsanitize=thread -O1 -g1 -Wall -Wextra -Werror)
  target_link_options(${name} PRIVATE -fsanitize=thread)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} OpenSSL::Crypto GTest::gtest GTest::gtest_main Threads::Threads)
endfunction()
