# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the Debian
# package's dependencies, from dpkg-shlibdeps on the native tools alone.
# The package also carries the tools of other architectures (the aarch64
# ones) as data, which dpkg-shlibdeps cannot resolve for this one.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(dir "${CPACK_WRAPNIK_BINARY_DIR}/CMakeFiles/shlibdeps")
  file(MAKE_DIRECTORY "${dir}/debian")
  file(WRITE "${dir}/debian/control" "")
  execute_process(
    COMMAND dpkg-shlibdeps -O ${CPACK_WRAPNIK_NATIVE_TOOLS}
    WORKING_DIRECTORY "${dir}"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT output MATCHES "^shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on the tools: ${errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
