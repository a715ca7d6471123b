# zlib and LZO for the target image. The hosted build links the system's
# libraries; the board has no usable build of them, so the image compiles
# their Debian sources (unpacked into build/deps by tools/install-deps.sh)
# with the image's own flags: freestanding, soft-float, no PIC.

set(ZELVO_DEPS_DIR ${ZELVO_ROOT}/build/deps CACHE PATH "Unpacked zlib and LZO sources")

# The sources of both libraries and the flags of their objects, wherever
# they are linked: the kernel image, and the MIPS test program that checks
# them against the host's libraries (user/CMakeLists.txt).
function(zelvo_compression_sources zlib_out lzo_out flags_out)
  set(zlib ${ZELVO_DEPS_DIR}/zlib)
  set(lzo ${ZELVO_DEPS_DIR}/lzo2)
  if(NOT EXISTS ${zlib}/zlib.h OR NOT EXISTS ${lzo}/minilzo/minilzo.c)
    message(FATAL_ERROR "zlib and LZO sources missing in ${ZELVO_DEPS_DIR}: run tools/install-deps.sh")
  endif()
  set(zlib_sources)
  foreach(f adler32 crc32 deflate inflate inftrees inffast trees zutil)
    list(APPEND zlib_sources ${zlib}/${f}.c)
  endforeach()
  set(${zlib_out} ${zlib_sources} PARENT_SCOPE)
  set(${lzo_out} ${lzo}/minilzo/minilzo.c PARENT_SCOPE)
  set(${flags_out} -nostdinc -isystem ${ZELVO_CLANG_RESOURCE_DIR}/include -ffreestanding
                   -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -O2 -w PARENT_SCOPE)
endfunction()

# Defines and include directories of each library.
set(ZELVO_ZLIB_DEFINES Z_SOLO)
set(ZELVO_LZO_DEFINES LZO_CFG_FREESTANDING=1)
set(ZELVO_LZO_INCLUDES ${ZELVO_DEPS_DIR}/lzo2/include/lzo ${ZELVO_DEPS_DIR}/lzo2/minilzo)

function(zelvo_compression_libs)
  zelvo_compression_sources(zlib_sources lzo_source flags)
  add_library(zelvo_zlib OBJECT ${zlib_sources})
  target_compile_options(zelvo_zlib PRIVATE ${flags})
  target_compile_definitions(zelvo_zlib PRIVATE ${ZELVO_ZLIB_DEFINES})
  add_library(zelvo_lzo OBJECT ${lzo_source})
  target_compile_options(zelvo_lzo PRIVATE ${flags})
  target_compile_definitions(zelvo_lzo PRIVATE ${ZELVO_LZO_DEFINES})
  target_include_directories(zelvo_lzo PRIVATE ${ZELVO_DEPS_DIR}/lzo2/include/lzo)
endfunction()
