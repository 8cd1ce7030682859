# Run by CPack on the staged files before it makes the Debian package: turns
# the installed tree into what Debian's policy asks of a package. The manual
# page and a changelog are compressed with gzip -9n, and the licence texts
# are joined into usr/share/doc/wrapnik/copyright, which takes their place.
# The changelog's date is the build's, or SOURCE_DATE_EPOCH when it is set.

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_WRAPNIK_DOC_DIR}")
set(man1 "${root}/${CPACK_WRAPNIK_MAN_DIR}/man1")

function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

compress("${man1}/wrapnik.1")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
"wrapnik (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * wrapnik ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
compress("${doc}/changelog")

set(copyright "")
foreach(name LICENSE LICENSE.Lua LICENSE.mingw-w64)
  if(EXISTS "${doc}/${name}")
    file(READ "${doc}/${name}" text)
    if(copyright)
      string(APPEND copyright "\n---\n\n")
    endif()
    string(APPEND copyright "${text}")
    file(REMOVE "${doc}/${name}")
  endif()
endforeach()
file(WRITE "${doc}/copyright" "${copyright}")

# The tools of other architectures are data: the tool copies their rigs
# into the programs it makes for those platforms, and never runs them.
if(CPACK_WRAPNIK_FOREIGN_TOOLS)
  set(overrides "# The tools for other architectures (aarch64) are data of this package:
# wrapnik copies their rig parts into the programs that it makes for those
# platforms (--target), and never runs them here.
")
  foreach(tool IN LISTS CPACK_WRAPNIK_FOREIGN_TOOLS)
    string(APPEND overrides "wrapnik: binary-from-other-architecture [usr/${tool}]\n")
  endforeach()
  file(WRITE "${root}/share/lintian/overrides/wrapnik" "${overrides}")
endif()
