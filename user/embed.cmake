# Writes a kernel-world source OUT that holds the bytes of the file IN as
# the array NAME with its length NAME_size, for kernel tests that need a
# real program image. The assembler reads the bytes from IN itself
# (.incbin): spelling them out as C++ initialisers costs many times the
# compile time. The symbols are the C++ names zelvo::ktest::NAME and
# zelvo::ktest::NAME_size, as their users declare them.
file(SIZE ${IN} size)
string(LENGTH "${NAME}" name_length)
math(EXPR size_name_length "${name_length} + 5")
set(bytes _ZN5zelvo5ktest${name_length}${NAME}E)
set(length _ZN5zelvo5ktest${size_name_length}${NAME}_sizeE)
file(WRITE ${OUT} "// Generated from ${IN}: do not edit.\n"
  "asm(\".pushsection .rodata\\n.balign 8\\n.globl ${bytes}\\n.type ${bytes}, @object\\n${bytes}:\\n"
  ".incbin \\\"${IN}\\\"\\n.size ${bytes}, ${size}\\n.balign 4\\n.globl ${length}\\n.type ${length}, @object\\n"
  "${length}:\\n.4byte ${size}\\n.size ${length}, 4\\n.popsection\\n\");\n")
