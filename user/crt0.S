# Program start: the kernel leaves the argument count at the stack pointer,
# the argument vector after it, then the environment vector; main gets
# (argc, argv, envp) and its return value is the exit status.
	.text
	.globl	_start
	.ent	_start
_start:
	lw	$a0, 0($sp)
	addiu	$a1, $sp, 4
	sll	$t0, $a0, 2
	addu	$a2, $a1, $t0
	addiu	$a2, $a2, 4
	addiu	$sp, $sp, -16
	jal	main
	nop
	move	$a0, $v0
	jal	rt_exit
	nop
1:	b	1b
	nop
	.end	_start
