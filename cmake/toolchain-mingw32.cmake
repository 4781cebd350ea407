# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compilers.
# The -posix variants are required: GCC 12's win32 thread model has no std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLOVER_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLOVER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLOVER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLOVER_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PLOVER_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PLOVER_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Static libraries cross-built by scripts/build-win-deps (Expat, libpng, libcurl,
# GoogleTest). Kept in the tree's build folder so every cross build shares them.
if(NOT PLOVER_WIN_DEPS)
  get_filename_component(PLOVER_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/win32-deps/prefix"
                         ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLOVER_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${PLOVER_MINGW_TRIPLE} ${PLOVER_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Prefer static archives over import libraries: the module carries no runtime DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)
set(ZLIB_LIBRARY /usr/${PLOVER_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "static zlib")
set(ZLIB_INCLUDE_DIR /usr/${PLOVER_MINGW_TRIPLE}/include CACHE PATH "zlib headers")
