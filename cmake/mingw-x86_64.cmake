# Cross-compiles for 64-bit Windows (x86-64) with Debian's mingw-w64.
#
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# The default build does this itself (cmake/CrossTargets.cmake).

set(mingw_processor x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
