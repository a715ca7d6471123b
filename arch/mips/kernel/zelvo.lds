/* Layout of the kernel image: loaded and entered at 0x80001000. */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
  . = 0x80001000;
  _text = .;
  .text : {
    _stext = .;
    *(.text.head)
    *(.text .text.*)
  }
  _etext = .;

  .rodata : { *(.rodata .rodata.*) }

  . = ALIGN(8192);
  .data : {
    _sdata = .;
    *(.data..init_task)
    *(.data .data.*)
    *(.sdata .sdata.*)
  }
  _edata = .;

  . = ALIGN(4096);
  __init_begin = .;
  .init.text : { *(.init.text) }
  .init.data : {
    *(.init.data)
    . = ALIGN(16);
    __initcall_start = .;
    *(.initcall.init)
    __initcall_end = .;
  }
  . = ALIGN(4096);
  __init_end = .;

  .bss : {
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  }
  _end = .;

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note.*) *(.eh_frame) *(.pdr) }
}
