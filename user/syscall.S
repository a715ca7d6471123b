# System calls by their o32 numbers: number in v0, arguments in a0..a3;
# the result comes back in v0 (a3 = 1 when it is an error number).
	.text
	.globl	rt_exit
	.ent	rt_exit
rt_exit:
	li	$v0, 4001
	syscall
1:	b	1b
	nop
	.end	rt_exit

	.globl	rt_write
	.ent	rt_write
rt_write:
	move	$a2, $a1
	move	$a1, $a0
	li	$a0, 1
	li	$v0, 4004
	syscall
	jr	$ra
	nop
	.end	rt_write
