# Cross-compiles for 32-bit Windows (i686) with Debian's mingw-w64.
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The default build does this itself (cmake/CrossTargets.cmake).

set(mingw_processor i686)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
