/* The sample game's main module linked at the address the generator places
 * NSO modules, so qemu-aarch64 runs the same bytes at the same addresses. */
ENTRY(_start)
SECTIONS {
  . = 0x7100000000;
  .text : { *(.text._start) *(.text .text.*) }
  . = ALIGN(0x1000);
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
