// The appliance's kernel: how a program knows it runs on it, and its flash driver's buffer call.
//
// The buffer call's number belongs to the appliance's kernel (405 on the PowerPC appliance); on
// other kernels the same number is another system call (on 32-bit kernels since 5.1, 405 is
// clock_adjtime64). So the call is issued only where the running kernel is the appliance's, which
// the kernel shows by its own hardware version entry, /proc/sys/kernel/kivo_hw_version: no other
// kernel has it. Builds for other machines use a number that is no system call of theirs, which
// the simulated appliance answers as the appliance's kernel does.
#pragma once

// The hardware version entry of the appliance's kernel.
inline constexpr char kKernelHardwareVersion[] = "/proc/sys/kernel/kivo_hw_version";

// The flash driver's buffer call on the kernel this build is for (set by the build).
inline constexpr long kKivoMtdBufferSyscall = KIVO_MTD_BUFFER_SYSCALL;

// Requests of the buffer call.
inline constexpr long kKivoMtdBufferRelease = 0;
inline constexpr long kKivoMtdBufferReserve = 1;

// 1 when the running kernel is the appliance's (its hardware version entry exists), else 0.
int KIVOIsApplianceKernel();

// Issues the buffer call with the request on the appliance's kernel: its result, with errno set
// when it is -1. On any other kernel nothing is issued: -1 with errno ENOSYS, as a kernel without
// the call answers.
long KIVOMtdBufferCall(long request);
