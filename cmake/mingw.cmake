# Cross-building for Windows with Debian's mingw-w64 compilers; included by
# mingw-i686.cmake and mingw-x86_64.cmake after they set the processor. The
# posix flavour, for std::thread and std::mutex; everything is linked
# statically, so the programs need no compiler DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(RF_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${RF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RF_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${RF_MINGW_TRIPLE}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${RF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
