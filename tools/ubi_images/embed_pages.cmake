# Writes the image IN into OUT as a kernel-world table NAME of its pages
# that hold anything but 0xFF bytes (offset and 2048 bytes each), so that a
# test can program a flash image without carrying its erased space.
set(page 2048)
file(SIZE ${IN} size)
math(EXPR pages "${size} / ${page}")
set(rows "")
set(count 0)
set(blob "")
math(EXPR last "${pages} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR off "${i} * ${page}")
  file(READ ${IN} hex OFFSET ${off} LIMIT ${page} HEX)
  if(NOT hex MATCHES "^(ff)+$")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND blob "{${off}u, {${bytes}}},\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
file(WRITE ${OUT} "// Generated from ${IN}: do not edit.\n#include <zelvo/types.h>\n\nnamespace zelvo::ktest {\n\n"
  "struct flash_image_page {\n  u32 offset;\n  u8 data[2048];\n};\n\n"
  "extern const flash_image_page ${NAME}[];\nextern const u32 ${NAME}_pages;\nextern const u32 ${NAME}_size;\n"
  "const flash_image_page ${NAME}[] = {\n${blob}};\nconst u32 ${NAME}_pages = ${count};\nconst u32 ${NAME}_size = ${size};\n\n"
  "}  // namespace zelvo::ktest\n")
