# Writes the bytes of the file IN into OUT as a kernel-world array NAME with
# its length NAME_size, for kernel tests that need a real program image.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}: do not edit.\n#include <zelvo/types.h>\n\nnamespace zelvo::ktest {\n\n"
                  "extern const u8 ${NAME}[];\nextern const u32 ${NAME}_size;\n"
                  "const u8 ${NAME}[] = {${bytes}};\nconst u32 ${NAME}_size = ${size};\n\n}  // namespace zelvo::ktest\n")
