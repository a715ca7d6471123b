# Links the target image with its symbol table (run by `cmake -P`).
#
# The table lists the image's own symbols, so the image is linked until the
# table it carries is the table of the image itself: first with an empty
# table of the same symbols, then with the table of the previous link. Two
# rounds after the empty one usually settle it; a table whose size still
# moved the addresses takes another round, up to a bound.
#
# Inputs: OBJECTS (a response file of the kernel's objects), LDS, LINKER,
# NM, CC (the target's compiler, for the table's assembly), GEN (the table
# tool), OUT (the image), WORK (a directory for the passes).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

# The table of image (none: the empty table) as WORK/<name>.S and .o.
function(make_table image name)
  if(image)
    execute_process(COMMAND ${NM} -n ${image} COMMAND ${GEN} OUTPUT_FILE ${WORK}/${name}.S RESULT_VARIABLE rc)
  else()
    execute_process(COMMAND ${GEN} INPUT_FILE /dev/null OUTPUT_FILE ${WORK}/${name}.S RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kallsyms table ${name} failed")
  endif()
  run(${CC} --target=mipsel-unknown-elf -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -c
      ${WORK}/${name}.S -o ${WORK}/${name}.o)
endfunction()

function(link table out)
  run(${LINKER} -m elf32ltsmip -T ${LDS} --entry kernel_entry --build-id=sha1 @${OBJECTS} ${WORK}/${table}.o -o ${out})
endfunction()

file(MAKE_DIRECTORY ${WORK})
make_table("" kallsyms0)
set(table kallsyms0)
foreach(pass 1 2 3 4 5 6)
  link(${table} ${OUT})
  make_table(${OUT} kallsyms${pass})
  file(READ ${WORK}/${table}.S carried)
  file(READ ${WORK}/kallsyms${pass}.S own)
  if(carried STREQUAL own)
    return()
  endif()
  set(table kallsyms${pass})
endforeach()
message(FATAL_ERROR "kallsyms: the symbol table moved the symbols it lists")
