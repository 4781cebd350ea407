# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)

if(PLOVER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(PLOVER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PLOVER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLOVER_SANITIZE must be address, thread or empty")
endif()

if(PLOVER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PLOVER_FUZZ needs clang")
  endif()
  # Instrument all code for coverage; only the fuzz targets link the fuzzer's main.
  # A UBSan report aborts the run like an ASan one, so it ends up as a crash input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# plover_test(NAME SOURCES ... LIBS ...): a GoogleTest binary whose cases ctest runs one by one.
# PROPERTIES adds test properties of its own (e.g. RUN_SERIAL TRUE).
function(plover_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(WIN32)
    target_sources(${name} PRIVATE ${PLOVER_WIN32_TEST_SUPPORT} ${PLOVER_WIN32_GTEST_SUPPORT})
  endif()
  # A module loaded without a hub or relay server of its own finds a closed loopback port,
  # never the live network's; a test that logs in points them at its simulated network.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120
                                  ENVIRONMENT "PLOVER_HUB=127.0.0.1:1;PLOVER_RELAY=127.0.0.1:1"
                                  ${T_PROPERTIES})
endfunction()

# plover_fuzz_target(NAME SOURCES ... LIBS ...): with PLOVER_FUZZ a libFuzzer binary;
# otherwise a replay binary that ctest runs over the target's seed corpus
# (fuzz/corpus/NAME) and every crash input ever found (fuzz/crashes/NAME).
function(plover_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(WIN32)
    target_sources(${name} PRIVATE ${PLOVER_WIN32_TEST_SUPPORT})
  endif()
  if(PLOVER_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}
                     ${PROJECT_SOURCE_DIR}/fuzz/crashes/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
# Avatars: libcurl's easy interface and Expat. The static Windows libcurl comes with its
# package file, which names the system libraries it needs (Schannel, Winsock).
if(WIN32)
  find_package(CURL CONFIG REQUIRED)
else()
  find_package(CURL REQUIRED)
endif()
find_package(EXPAT REQUIRED)
if(WIN32)
  # 32-bit Windows cross build: static linking, wine as the test runner.
  include(win32-cross)
else()
  # SHA-1 comes from OpenSSL on POSIX and from the system's CNG on Windows.
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
if(PLOVER_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
