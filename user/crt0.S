# Program start: the stack pointer is set by whoever starts the program.
	.text
	.globl	_start
	.ent	_start
_start:
	addiu	$sp, $sp, -16
	jal	main
	nop
	move	$a0, $v0
	jal	rt_exit
	nop
1:	b	1b
	nop
	.end	_start
