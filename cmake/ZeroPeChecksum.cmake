# Clears the header checksum of a PE image (PE32 or PE32+) in place:
#
#   cmake -DIMAGE=rig.exe -P ZeroPeChecksum.cmake
#
# The linker always fills the field in and has no option against it. The
# field is the four bytes at e_lfanew + 88 (the PE signature, 20 bytes of
# file header, then 64 bytes into the optional header), in both formats.

if(NOT IMAGE)
  message(FATAL_ERROR "usage: cmake -DIMAGE=<file.exe> -P ZeroPeChecksum.cmake")
endif()

# A little-endian number of 'size' bytes at 'offset'.
function(read_le out offset size)
  file(READ "${IMAGE}" hex OFFSET ${offset} LIMIT ${size} HEX)
  string(LENGTH "${hex}" length)
  math(EXPR expected "${size} * 2")
  if(NOT length EQUAL expected)
    message(FATAL_ERROR "${IMAGE}: too short for a PE image")
  endif()
  set(value "")
  foreach(at RANGE 0 ${expected} 2)
    if(at LESS expected)
      string(SUBSTRING "${hex}" ${at} 2 byte)
      set(value "${byte}${value}")
    endif()
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

read_le(mz 0 2)
read_le(lfanew 60 4)
read_le(signature ${lfanew} 4)
math(EXPR magic_at "${lfanew} + 24")
read_le(magic ${magic_at} 2)
if(NOT mz EQUAL 0x5A4D OR NOT signature EQUAL 0x4550 OR
   NOT (magic EQUAL 0x10B OR magic EQUAL 0x20B))
  message(FATAL_ERROR "${IMAGE}: not a PE image")
endif()

math(EXPR checksum_at "${lfanew} + 88")
execute_process(
  COMMAND dd if=/dev/zero "of=${IMAGE}" bs=1 seek=${checksum_at} count=4
          conv=notrunc status=none
  RESULT_VARIABLE result)
read_le(checksum ${checksum_at} 4)
if(NOT result EQUAL 0 OR NOT checksum EQUAL 0)
  message(FATAL_ERROR "${IMAGE}: cannot clear the header checksum")
endif()
