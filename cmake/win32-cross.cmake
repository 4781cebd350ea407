# Settings of the 32-bit Windows cross build; included only when WIN32.
if(CMAKE_CROSSCOMPILING AND NOT EXISTS ${PLOVER_WIN_DEPS}/lib/libexpat.a)
  message(FATAL_ERROR "The Windows libraries are missing from ${PLOVER_WIN_DEPS}: "
                      "run scripts/build-win-deps (make test-windows does).")
endif()
# The module and every test program link statically: nothing but system DLLs is imported.
# The PE header states the real minimum, Windows Vista (6.0): CancelIoEx, GetTickCount64
# and CNG (bcrypt) come with it.
add_link_options(-static -Wl,--major-os-version,6,--minor-os-version,0
                 -Wl,--major-subsystem-version,6,--minor-subsystem-version,0)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600 PSAPI_VERSION=1 CURL_STATICLIB
                        XML_STATIC)

# Support linked into every test and fuzz replay program (Winsock started before main).
set(PLOVER_WIN32_TEST_SUPPORT ${PROJECT_SOURCE_DIR}/tests/windows/winsock_for_tests.cpp)
# And into every GoogleTest program: its watcher thread started before the first test.
set(PLOVER_WIN32_GTEST_SUPPORT ${PROJECT_SOURCE_DIR}/tests/windows/gtest_watcher_for_tests.cpp)

# The install note of the release, with this version; UTF-8 with a byte-order mark and
# CR LF line ends, so every Notepad shows it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/win32-install.txt ${CMAKE_BINARY_DIR}/INSTALL.txt @ONLY
               NEWLINE_STYLE CRLF)

# Programs built here run under wine in a private prefix inside the build folder.
set(PLOVER_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/win32-wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# The module is Plover.dll with one export, the undecorated stdcall IMessageProc. The
# .def file names it (and only it); the target's own folder is left as it is, so this
# runs once every folder has been read.
function(plover_win32_module)
  if(NOT TARGET Plover)
    return()
  endif()
  set(def ${PROJECT_SOURCE_DIR}/cmake/win32-plover.def)
  set_target_properties(Plover PROPERTIES PREFIX "" OUTPUT_NAME Plover)
  set_property(TARGET Plover APPEND PROPERTY LINK_OPTIONS ${def} -Wl,--no-undefined)
  # On Windows VERSION is the PE header's image version.
  set_target_properties(Plover PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set_property(TARGET Plover APPEND PROPERTY LINK_DEPENDS ${def})
  # Icons and version information (res/).
  target_link_libraries(Plover PRIVATE plover_resources)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL plover_win32_module)
