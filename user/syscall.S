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

# Any system call: rt_syscall(number, a, b, c, d, e, f). The o32 convention
# takes the number in v0, the first four arguments in a0..a3 and the fifth
# and sixth at 16 and 20 above the caller's stack pointer; a3 comes back 1
# when v0 holds an error number, which is returned negated.
	.globl	rt_syscall
	.ent	rt_syscall
rt_syscall:
	addiu	$sp, $sp, -32
	lw	$t0, 52($sp)		# e (the sixth argument of this call)
	lw	$t1, 56($sp)		# f
	sw	$t0, 16($sp)
	sw	$t1, 20($sp)
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 48($sp)		# d
	syscall
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	addiu	$sp, $sp, 32
	jr	$ra
	nop
	.end	rt_syscall

# The o32 pipe call answers with both descriptors in registers: the read
# end in v0 and the write end in v1. rt_pipe(fds) stores them in fds[0]
# and fds[1] and returns 0, or the negated error number.
	.globl	rt_pipe
	.ent	rt_pipe
rt_pipe:
	li	$v0, 4042
	syscall
	beqz	$a3, 1f
	subu	$v0, $zero, $v0
	jr	$ra
1:	sw	$v0, 0($a0)
	sw	$v1, 4($a0)
	move	$v0, $zero
	jr	$ra
	.end	rt_pipe
