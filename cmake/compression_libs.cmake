# zlib and LZO for the target image. The hosted build links the system's
# libraries; the board has no usable build of them, so the image compiles
# their Debian sources (unpacked into build/deps by tools/install-deps.sh)
# with the image's own flags: freestanding, soft-float, no PIC.

set(ZELVO_DEPS_DIR ${ZELVO_ROOT}/build/deps CACHE PATH "Unpacked zlib and LZO sources")

function(zelvo_compression_libs)
  set(zlib ${ZELVO_DEPS_DIR}/zlib)
  set(lzo ${ZELVO_DEPS_DIR}/lzo2)
  if(NOT EXISTS ${zlib}/zlib.h OR NOT EXISTS ${lzo}/minilzo/minilzo.c)
    message(FATAL_ERROR "zlib and LZO sources missing in ${ZELVO_DEPS_DIR}: run tools/install-deps.sh")
  endif()
  set(flags -nostdinc -isystem ${ZELVO_CLANG_RESOURCE_DIR}/include -ffreestanding
            -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -O2 -w)
  set(zlib_sources)
  foreach(f adler32 crc32 deflate inflate inftrees inffast trees zutil)
    list(APPEND zlib_sources ${zlib}/${f}.c)
  endforeach()
  add_library(zelvo_zlib OBJECT ${zlib_sources})
  target_compile_options(zelvo_zlib PRIVATE ${flags})
  target_compile_definitions(zelvo_zlib PRIVATE Z_SOLO)
  add_library(zelvo_lzo OBJECT ${lzo}/minilzo/minilzo.c)
  target_compile_options(zelvo_lzo PRIVATE ${flags})
  target_compile_definitions(zelvo_lzo PRIVATE LZO_CFG_FREESTANDING=1)
  target_include_directories(zelvo_lzo PRIVATE ${lzo}/include/lzo)
endfunction()
