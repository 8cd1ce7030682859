# Writes the header that names the directory of a 64-bit Windows program's
# interpreter library (rig/platform_windows.cpp): wrapnik-lua53-x64 and the
# first 16 hexadecimal digits of the library's SHA-256, so that programs of
# builds with other bytes never share one.
#
#   cmake -DLIBRARY=Lua53.dll -DOUT=lua_dll_directory.h -P LibraryDirectory.cmake

file(SHA256 "${LIBRARY}" digest)
string(SUBSTRING "${digest}" 0 16 digest)
file(CONFIGURE OUTPUT "${OUT}" CONTENT
     "#define LUA_DLL_DIRECTORY L\"wrapnik-lua53-x64-${digest}\"\n")
