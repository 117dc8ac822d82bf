// System calls of exact-mode guests. SVC #0 is the Linux AArch64 system call
// interface (number in X8, arguments in X0..X5, result in X0). Every number of
// the generic (arm64) table is decided once, in kCalls below:
//   pass     the host kernel serves it with the same arguments (the layouts
//            agree between AArch64 and x86-64, and guest addresses are host
//            addresses);
//   convert  the host serves it after the runtime translates flags or
//            structures whose layout differs;
//   emulate  the runtime answers itself (processes, threads, signals, the
//            break, exit);
//   refuse   -ENOSYS on purpose: the call would act on host state the guest
//            must not see (ptrace, seccomp, rseq, kernel modules, ...).
// Numbers outside the table return -ENOSYS, as the arm64 kernel does. Other
// SVC numbers are the console's supervisor calls, answered by the stub of the
// default runtime (X0 = 0).

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exact_internal.h"

namespace halvarn::exact {
namespace {

enum class Kind : uint8_t { unknown, pass, convert, emulate, refuse };

struct Call {
    uint16_t guest;
    Kind kind;
    long host;  // host number for pass and convert, -1 otherwise
    const char* name;
};

#define PASS(number, name) {number, Kind::pass, SYS_##name, #name}
#define CONVERT(number, name) {number, Kind::convert, SYS_##name, #name}
#define EMULATE(number, name) {number, Kind::emulate, -1, #name}
#define REFUSE(number, name) {number, Kind::refuse, -1, #name}

// The whole generic table, in number order.
constexpr Call kCalls[] = {
    PASS(0, io_setup), PASS(1, io_destroy), PASS(2, io_submit), PASS(3, io_cancel), PASS(4, io_getevents),
    PASS(5, setxattr), PASS(6, lsetxattr), PASS(7, fsetxattr), PASS(8, getxattr), PASS(9, lgetxattr),
    PASS(10, fgetxattr), PASS(11, listxattr), PASS(12, llistxattr), PASS(13, flistxattr), PASS(14, removexattr),
    PASS(15, lremovexattr), PASS(16, fremovexattr), PASS(17, getcwd),
    REFUSE(18, lookup_dcookie),  // removed from Linux
    PASS(19, eventfd2), PASS(20, epoll_create1),
    CONVERT(21, epoll_ctl),  // struct epoll_event is packed (12 bytes) on x86-64, 16 on AArch64
    CONVERT(22, epoll_pwait), PASS(23, dup), PASS(24, dup3),
    CONVERT(25, fcntl),  // open flags
    PASS(26, inotify_init1), PASS(27, inotify_add_watch), PASS(28, inotify_rm_watch),
    CONVERT(29, ioctl),  // only requests whose structures agree
    PASS(30, ioprio_set), PASS(31, ioprio_get), PASS(32, flock), PASS(33, mknodat), PASS(34, mkdirat),
    PASS(35, unlinkat), PASS(36, symlinkat), PASS(37, linkat), PASS(38, renameat), PASS(39, umount2),
    PASS(40, mount), PASS(41, pivot_root),
    REFUSE(42, nfsservctl),  // removed from Linux
    PASS(43, statfs), PASS(44, fstatfs), PASS(45, truncate), PASS(46, ftruncate), PASS(47, fallocate),
    PASS(48, faccessat), PASS(49, chdir), PASS(50, fchdir), PASS(51, chroot), PASS(52, fchmod), PASS(53, fchmodat),
    PASS(54, fchownat), PASS(55, fchown),
    CONVERT(56, openat),  // open flags; /proc/self/auxv
    PASS(57, close), PASS(58, vhangup),
    CONVERT(59, pipe2),  // O_DIRECT
    PASS(60, quotactl), PASS(61, getdents64), PASS(62, lseek), PASS(63, read), PASS(64, write), PASS(65, readv),
    PASS(66, writev), PASS(67, pread64), PASS(68, pwrite64), PASS(69, preadv), PASS(70, pwritev),
    PASS(71, sendfile), PASS(72, pselect6), PASS(73, ppoll), PASS(74, signalfd4), PASS(75, vmsplice),
    PASS(76, splice), PASS(77, tee), PASS(78, readlinkat),
    CONVERT(79, newfstatat), CONVERT(80, fstat),  // struct stat
    PASS(81, sync), PASS(82, fsync), PASS(83, fdatasync), PASS(84, sync_file_range), PASS(85, timerfd_create),
    PASS(86, timerfd_settime), PASS(87, timerfd_gettime), PASS(88, utimensat), PASS(89, acct), PASS(90, capget),
    PASS(91, capset), PASS(92, personality), EMULATE(93, exit), EMULATE(94, exit_group), PASS(95, waitid),
    EMULATE(96, set_tid_address),  // the host thread keeps its own; the runtime clears the guest's
    PASS(97, unshare), PASS(98, futex), PASS(99, set_robust_list), PASS(100, get_robust_list),
    PASS(101, nanosleep), PASS(102, getitimer), PASS(103, setitimer),
    REFUSE(104, kexec_load), REFUSE(105, init_module), REFUSE(106, delete_module),
    PASS(107, timer_create), PASS(108, timer_gettime), PASS(109, timer_getoverrun), PASS(110, timer_settime),
    PASS(111, timer_delete), PASS(112, clock_settime), PASS(113, clock_gettime), PASS(114, clock_getres),
    PASS(115, clock_nanosleep), PASS(116, syslog),
    REFUSE(117, ptrace),  // the guest's registers are not the host's
    PASS(118, sched_setparam), PASS(119, sched_setscheduler), PASS(120, sched_getscheduler),
    PASS(121, sched_getparam), PASS(122, sched_setaffinity), PASS(123, sched_getaffinity), PASS(124, sched_yield),
    PASS(125, sched_get_priority_max), PASS(126, sched_get_priority_min), PASS(127, sched_rr_get_interval),
    REFUSE(128, restart_syscall),  // only the kernel's own restart path uses it
    PASS(129, kill), PASS(130, tkill), PASS(131, tgkill),
    EMULATE(132, sigaltstack), EMULATE(133, rt_sigsuspend), EMULATE(134, rt_sigaction),
    EMULATE(135, rt_sigprocmask), PASS(136, rt_sigpending), PASS(137, rt_sigtimedwait),
    PASS(138, rt_sigqueueinfo), EMULATE(139, rt_sigreturn), PASS(140, setpriority), PASS(141, getpriority),
    REFUSE(142, reboot),
    PASS(143, setregid), PASS(144, setgid), PASS(145, setreuid), PASS(146, setuid), PASS(147, setresuid),
    PASS(148, getresuid), PASS(149, setresgid), PASS(150, getresgid), PASS(151, setfsuid), PASS(152, setfsgid),
    PASS(153, times), PASS(154, setpgid), PASS(155, getpgid), PASS(156, getsid), PASS(157, setsid),
    PASS(158, getgroups), PASS(159, setgroups),
    CONVERT(160, uname),  // machine "aarch64"
    PASS(161, sethostname), PASS(162, setdomainname), PASS(163, getrlimit), PASS(164, setrlimit),
    PASS(165, getrusage), PASS(166, umask),
    CONVERT(167, prctl),  // options that act on the task only; AArch64 ones answer as a kernel without them
    PASS(168, getcpu), PASS(169, gettimeofday), PASS(170, settimeofday), PASS(171, adjtimex), PASS(172, getpid),
    PASS(173, getppid), PASS(174, getuid), PASS(175, geteuid), PASS(176, getgid), PASS(177, getegid),
    PASS(178, gettid), PASS(179, sysinfo), PASS(180, mq_open), PASS(181, mq_unlink), PASS(182, mq_timedsend),
    PASS(183, mq_timedreceive), PASS(184, mq_notify), PASS(185, mq_getsetattr), PASS(186, msgget),
    PASS(187, msgctl), PASS(188, msgrcv), PASS(189, msgsnd), PASS(190, semget), PASS(191, semctl),
    PASS(192, semtimedop), PASS(193, semop), PASS(194, shmget), PASS(195, shmctl), PASS(196, shmat),
    PASS(197, shmdt), PASS(198, socket), PASS(199, socketpair), PASS(200, bind), PASS(201, listen),
    PASS(202, accept), PASS(203, connect), PASS(204, getsockname), PASS(205, getpeername), PASS(206, sendto),
    PASS(207, recvfrom), PASS(208, setsockopt), PASS(209, getsockopt), PASS(210, shutdown), PASS(211, sendmsg),
    PASS(212, recvmsg), PASS(213, readahead),
    EMULATE(214, brk), PASS(215, munmap), PASS(216, mremap), PASS(217, add_key), PASS(218, request_key),
    PASS(219, keyctl),
    EMULATE(220, clone),  // a fork of the host process, or a host thread
    PASS(221, execve),    // the host kernel runs what the path names, as under qemu-aarch64
    PASS(222, mmap), PASS(223, fadvise64), PASS(224, swapon), PASS(225, swapoff),
    CONVERT(226, mprotect),  // PROT_BTI and PROT_MTE mean nothing here
    PASS(227, msync), PASS(228, mlock), PASS(229, munlock), PASS(230, mlockall), PASS(231, munlockall),
    PASS(232, mincore), PASS(233, madvise), PASS(234, remap_file_pages), PASS(235, mbind),
    PASS(236, get_mempolicy), PASS(237, set_mempolicy), PASS(238, migrate_pages), PASS(239, move_pages),
    PASS(240, rt_tgsigqueueinfo),
    REFUSE(241, perf_event_open),  // it would count the host's instructions
    PASS(242, accept4), PASS(243, recvmmsg),
    PASS(260, wait4), PASS(261, prlimit64), PASS(262, fanotify_init), PASS(263, fanotify_mark),
    PASS(266, clock_adjtime), PASS(267, syncfs), PASS(268, setns), PASS(269, sendmmsg),
    PASS(270, process_vm_readv), PASS(271, process_vm_writev), PASS(272, kcmp),
    REFUSE(273, finit_module),
    PASS(274, sched_setattr), PASS(275, sched_getattr), PASS(276, renameat2),
    REFUSE(277, seccomp),  // a filter would judge the host's system call numbers
    PASS(278, getrandom), PASS(279, memfd_create),
    REFUSE(280, bpf),
    PASS(281, execveat), PASS(282, userfaultfd), PASS(283, membarrier), PASS(284, mlock2),
    PASS(285, copy_file_range), PASS(286, preadv2), PASS(287, pwritev2),
    REFUSE(288, pkey_mprotect), REFUSE(289, pkey_alloc), REFUSE(290, pkey_free),  // no AArch64 keys here
    PASS(291, statx), PASS(292, io_pgetevents),
    REFUSE(293, rseq),  // the kernel would move the host's PC into guest code; glibc goes on without it
    REFUSE(294, kexec_file_load),
    PASS(424, pidfd_send_signal),
    REFUSE(425, io_uring_setup), REFUSE(426, io_uring_enter), REFUSE(427, io_uring_register),
    PASS(428, open_tree), PASS(429, move_mount), PASS(430, fsopen), PASS(431, fsconfig), PASS(432, fsmount),
    PASS(433, fspick), PASS(434, pidfd_open),
    REFUSE(435, clone3),  // glibc falls back to clone, which the runtime serves
    PASS(436, close_range),
    CONVERT(437, openat2),  // open flags inside struct open_how
    PASS(438, pidfd_getfd), PASS(439, faccessat2), PASS(440, process_madvise),
    CONVERT(441, epoll_pwait2),
    PASS(442, mount_setattr), PASS(443, quotactl_fd), PASS(444, landlock_create_ruleset),
    PASS(445, landlock_add_rule), PASS(446, landlock_restrict_self), PASS(447, memfd_secret),
    PASS(448, process_mrelease), PASS(449, futex_waitv), PASS(450, set_mempolicy_home_node),
};

#undef PASS
#undef CONVERT
#undef EMULATE
#undef REFUSE

constexpr size_t kTableSize = 451;

struct Index {
    const Call* by_number[kTableSize] = {};
    constexpr Index() {
        for (const Call& call : kCalls) by_number[call.guest] = &call;
    }
};
constexpr Index kIndex;

constexpr bool sorted_and_unique() {
    for (size_t i = 1; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
        if (kCalls[i].guest <= kCalls[i - 1].guest) return false;
    }
    return true;
}
static_assert(sorted_and_unique(), "kCalls lists every number once, in order");
// 0..243 and 260..294 (244..259 are reserved for architectures, 264/265 are
// 32-bit only), 424..450.
static_assert(sizeof kCalls / sizeof kCalls[0] == 244 + 35 - 2 + 27, "every generic call is decided");

// The open flags AArch64 numbers differently from x86-64.
struct FlagPair {
    uint64_t guest;
    uint64_t host;
};
constexpr FlagPair kOpenFlags[] = {
    {040000, O_DIRECTORY}, {0100000, O_NOFOLLOW}, {0200000, O_DIRECT}, {0400000, O_LARGEFILE},
};
constexpr uint64_t kDifferingGuestFlags = 040000 | 0100000 | 0200000 | 0400000;

uint64_t host_open_flags(uint64_t guest) {
    uint64_t host = guest & ~kDifferingGuestFlags;
    for (const FlagPair& pair : kOpenFlags) {
        if (guest & pair.guest) host |= pair.host;
    }
    return host;
}

uint64_t guest_open_flags(uint64_t host) {
    uint64_t differing_host = 0;
    for (const FlagPair& pair : kOpenFlags) differing_host |= pair.host;
    uint64_t guest = host & ~differing_host;
    for (const FlagPair& pair : kOpenFlags) {
        if (host & pair.host) guest |= pair.guest;
    }
    return guest;
}

int64_t result_of(long value) { return value < 0 ? -static_cast<int64_t>(errno) : value; }

// struct stat as the AArch64 kernel writes it.
struct GuestStat {
    uint64_t dev, ino;
    uint32_t mode, nlink, uid, gid;
    uint64_t rdev, pad1;
    int64_t size;
    int32_t blksize, pad2;
    int64_t blocks;
    int64_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
    uint32_t unused4, unused5;
};
static_assert(sizeof(GuestStat) == 128, "AArch64 struct stat is 128 bytes");

void store_stat(uint64_t guest_address, const struct stat& host) {
    GuestStat guest{};
    guest.dev = host.st_dev;
    guest.ino = host.st_ino;
    guest.mode = host.st_mode;
    guest.nlink = static_cast<uint32_t>(host.st_nlink);
    guest.uid = host.st_uid;
    guest.gid = host.st_gid;
    guest.rdev = host.st_rdev;
    guest.size = host.st_size;
    guest.blksize = static_cast<int32_t>(host.st_blksize);
    guest.blocks = host.st_blocks;
    guest.atime = host.st_atim.tv_sec;
    guest.atime_nsec = host.st_atim.tv_nsec;
    guest.mtime = host.st_mtim.tv_sec;
    guest.mtime_nsec = host.st_mtim.tv_nsec;
    guest.ctime = host.st_ctim.tv_sec;
    guest.ctime_nsec = host.st_ctim.tv_nsec;
    std::memcpy(reinterpret_cast<void*>(guest_address), &guest, sizeof guest);
}

void* pointer(uint64_t guest_address) { return reinterpret_cast<void*>(guest_address); }

uint64_t g_break_start = 0;
uint64_t g_break = 0;
uint64_t g_break_mapped_end = 0;

// Terminal and descriptor requests whose structures are the same on both sides.
bool ioctl_passes(uint64_t request) {
    switch (request) {
        case 0x5401:  // TCGETS
        case 0x5402:  // TCSETS
        case 0x5403:  // TCSETSW
        case 0x5404:  // TCSETSF
        case 0x5409:  // TCSBRK
        case 0x540A:  // TCXONC
        case 0x540B:  // TCFLSH
        case 0x540E:  // TIOCSCTTY
        case 0x540F:  // TIOCGPGRP
        case 0x5410:  // TIOCSPGRP
        case 0x5411:  // TIOCOUTQ
        case 0x5413:  // TIOCGWINSZ
        case 0x5414:  // TIOCSWINSZ
        case 0x541B:  // FIONREAD
        case 0x5421:  // FIONBIO
        case 0x5422:  // TIOCNOTTY
        case 0x5429:  // TIOCGSID
        case 0x5450:  // FIONCLEX
        case 0x5451:  // FIOCLEX
        case 0x5452:  // FIOASYNC
        case 0x80045430:  // TIOCGPTN
        case 0x40045431:  // TIOCSPTLCK
            return true;
        default:
            return false;
    }
}

// struct epoll_event: 16 bytes on AArch64 (the 64-bit data aligned), 12 on x86-64.
struct GuestEpollEvent {
    uint32_t events;
    uint32_t pad;
    uint64_t data;
};

int64_t epoll_wait_call(uint64_t fd, uint64_t events, uint64_t count, uint64_t timeout, uint64_t mask,
                        uint64_t mask_size, bool precise) {
    if (static_cast<int64_t>(count) <= 0 || count > 1u << 16) return -EINVAL;
    epoll_event host[256];
    const uint64_t wanted = count < 256 ? count : 256;
    const long result = precise ? syscall(SYS_epoll_pwait2, fd, host, wanted, timeout, mask, mask_size)
                                : syscall(SYS_epoll_pwait, fd, host, wanted, timeout, mask, mask_size);
    if (result < 0) return -errno;
    for (long i = 0; i < result; ++i) {
        GuestEpollEvent guest{host[i].events, 0, host[i].data.u64};
        std::memcpy(pointer(events + static_cast<uint64_t>(i) * sizeof guest), &guest, sizeof guest);
    }
    return result;
}

// The auxiliary vector as a file, as qemu-aarch64 shows the guest its own.
int64_t open_auxv() {
    size_t words = 0;
    const uint64_t* auxv = start_auxv(&words);
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "auxv", MFD_CLOEXEC));
    if (fd < 0) return -errno;
    const size_t bytes = words * 8;
    if (write(fd, auxv, bytes) != static_cast<ssize_t>(bytes) || lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

int64_t open_call(uint64_t dirfd, uint64_t path, uint64_t flags, uint64_t mode) {
    const char* name = static_cast<const char*>(pointer(path));
    if (name != nullptr && std::strcmp(name, "/proc/self/auxv") == 0) {
        const int64_t fd = open_auxv();
        // Without O_CLOEXEC the descriptor stays open across execve, as an opened file would.
        if (fd >= 0 && (flags & O_CLOEXEC) == 0) fcntl(static_cast<int>(fd), F_SETFD, 0);
        return fd;
    }
    return result_of(syscall(SYS_openat, dirfd, path, host_open_flags(flags), mode));
}

// prctl options that concern the calling task only and take no guest-specific
// structures; AArch64's own options (SVE, SME, pointer authentication, tagged
// addresses) answer -EINVAL as on a kernel built without them.
bool prctl_passes(uint64_t option) {
    switch (option) {
        case 1: case 2:    // PR_SET/GET_PDEATHSIG
        case 3: case 4:    // PR_GET/SET_DUMPABLE
        case 15: case 16:  // PR_SET/GET_NAME
        case 23: case 24:  // PR_CAPBSET_READ/DROP
        case 36: case 37:  // PR_SET/GET_CHILD_SUBREAPER
        case 38: case 39:  // PR_SET/GET_NO_NEW_PRIVS
        case 47:           // PR_CAP_AMBIENT
        case 0x53564d41:   // PR_SET_VMA
            return true;
        default:
            return false;
    }
}

// fork, vfork and clone without CLONE_VM, and CLONE_VM|CLONE_VFORK (glibc's
// posix_spawn and system()): a fork of the host process. Guest memory is
// identity mapped, so the child's copy is the guest's copy. With CLONE_VFORK
// the parent waits, as the kernel makes it, until the child has called execve
// or ended; the memory is not shared, so what a vfork child writes stays in
// the child.
int64_t fork_call(HvCpu* s, uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t child_tid) {
    constexpr uint64_t kCloneVm = 0x100, kVfork = 0x4000, kParentSettid = 0x100000, kChildCleartid = 0x200000,
                       kChildSettid = 0x1000000, kSignalMask = 0xff;
    constexpr uint64_t kUnsupported = 0x800 /*PTRACE*/ | 0x8000 /*PARENT*/ | 0x20000 /*NEWNS*/ |
                                      0x40000000 /*NEWNET*/ | 0x10000000 /*NEWUSER*/ | 0x20000000 /*NEWPID*/;
    if ((flags & kUnsupported) != 0) return -EINVAL;
    if ((flags & kSignalMask) != SIGCHLD && (flags & kSignalMask) != 0) return -EINVAL;
    int vfork_pipe[2] = {-1, -1};
    if ((flags & kVfork) != 0 && pipe2(vfork_pipe, O_CLOEXEC) != 0) return -errno;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        if (vfork_pipe[0] >= 0) {
            close(vfork_pipe[0]);
            close(vfork_pipe[1]);
        }
        return -error;
    }
    if (child == 0) {
        if (vfork_pipe[0] >= 0) close(vfork_pipe[0]);  // the write end closes at execve or exit
        after_fork_in_child();
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        if ((flags & kChildSettid) != 0 && child_tid != 0) std::memcpy(pointer(child_tid), &self, sizeof self);
        GuestThread* thread = current_thread();
        if (thread != nullptr) {
            thread->clear_child_tid = (flags & kChildCleartid) != 0 ? child_tid : 0;
            thread->is_main = true;
        }
        if ((flags & kCloneVm) != 0 && stack != 0) s->x[31] = stack;
        return 0;
    }
    if ((flags & kParentSettid) != 0 && parent_tid != 0) std::memcpy(pointer(parent_tid), &child, sizeof child);
    if (vfork_pipe[0] >= 0) {
        close(vfork_pipe[1]);
        char byte;
        while (read(vfork_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(vfork_pipe[0]);
    }
    return child;
}

int64_t clone_call(HvCpu* s, uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t tls, uint64_t child_tid) {
    constexpr uint64_t kCloneVm = 0x100, kVfork = 0x4000, kThread = 0x10000;
    if ((flags & kThread) != 0) {
        if ((flags & kCloneVm) == 0) return -EINVAL;
        return start_thread(s, flags, stack, parent_tid, tls, child_tid);
    }
    if ((flags & kCloneVm) != 0 && (flags & kVfork) == 0) {
        // A process sharing memory with its parent: no host equivalent with
        // identity-mapped guest memory and separate translated state.
        return -EINVAL;
    }
    return fork_call(s, flags, stack, parent_tid, child_tid);
}

int64_t serve(HvCpu* s, uint64_t number, const Call* call) {
    const uint64_t a0 = s->x[0], a1 = s->x[1], a2 = s->x[2], a3 = s->x[3], a4 = s->x[4], a5 = s->x[5];
    switch (number) {
        case 21: {  // epoll_ctl
            epoll_event host{};
            if (a3 != 0) {
                GuestEpollEvent guest;
                std::memcpy(&guest, pointer(a3), sizeof guest);
                host.events = guest.events;
                host.data.u64 = guest.data;
            }
            return result_of(syscall(SYS_epoll_ctl, a0, a1, a2, a3 != 0 ? &host : nullptr));
        }
        case 22:
            return epoll_wait_call(a0, a1, a2, a3, a4, a5, false);
        case 441:
            return epoll_wait_call(a0, a1, a2, a3, a4, a5, true);
        case 25: {  // fcntl
            constexpr uint64_t kGetFlags = 3, kSetFlags = 4;
            if (a1 == kSetFlags) return result_of(syscall(SYS_fcntl, a0, a1, host_open_flags(a2)));
            const int64_t result = result_of(syscall(SYS_fcntl, a0, a1, a2));
            if (a1 == kGetFlags && result >= 0) return static_cast<int64_t>(guest_open_flags(static_cast<uint64_t>(result)));
            return result;
        }
        case 29:  // ioctl
            if (!ioctl_passes(a1)) return -ENOTTY;
            return result_of(syscall(SYS_ioctl, a0, a1, a2));
        case 56:
            return open_call(a0, a1, a2, a3);
        case 437: {  // openat2
            uint64_t how[3] = {};
            if (a3 < 24) return -EINVAL;
            std::memcpy(how, pointer(a2), sizeof how);
            if (std::strcmp(static_cast<const char*>(pointer(a1)), "/proc/self/auxv") == 0) return open_call(a0, a1, how[0], how[1]);
            how[0] = host_open_flags(how[0]);
            return result_of(syscall(SYS_openat2, a0, a1, how, sizeof how));
        }
        case 59:  // pipe2
            return result_of(syscall(SYS_pipe2, a0, host_open_flags(a1)));
        case 80: {  // fstat
            struct stat host;
            if (fstat(static_cast<int>(a0), &host) != 0) return -errno;
            store_stat(a1, host);
            return 0;
        }
        case 79: {  // newfstatat
            struct stat host;
            if (syscall(SYS_newfstatat, a0, a1, &host, a3) != 0) return -errno;
            store_stat(a2, host);
            return 0;
        }
        case 160: {  // uname
            struct utsname host;
            if (uname(&host) != 0) return -errno;
            std::strncpy(host.machine, "aarch64", sizeof host.machine);
            std::memcpy(pointer(a0), &host, sizeof host);
            return 0;
        }
        case 167:  // prctl
            if (!prctl_passes(a0)) return -EINVAL;
            return result_of(syscall(SYS_prctl, a0, a1, a2, a3, a4));
        case 226:  // mprotect
            return result_of(syscall(SYS_mprotect, a0, a1, a2 & ~uint64_t{0x30}));
        case 214:
            return static_cast<int64_t>(set_break(a0));
        case 93:  // exit: this thread
            exit_thread(static_cast<int>(a0 & 0xff));
        case 94:  // exit_group
            _exit(static_cast<int>(a0 & 0xff));
        case 96: {  // set_tid_address
            GuestThread* thread = current_thread();
            if (thread != nullptr) thread->clear_child_tid = a0;
            return result_of(syscall(SYS_gettid));
        }
        case 220:
            return clone_call(s, a0, a1, a2, a3, a4);
        case 132:
            return signal_stack(s, a0, a1);
        case 133:
            return signal_suspend(a0, a1);
        case 134:
            return signal_action(a0, a1, a2, a3);
        case 135:
            return signal_mask(a0, a1, a2, a3);
        case 139:
            signal_return(s);
            return static_cast<int64_t>(s->x[0]);
        default:
            break;
    }
    if (call->kind == Kind::pass) return result_of(syscall(call->host, a0, a1, a2, a3, a4, a5));
    fatal_raw("a system call of the table has no implementation");
}

// Calls the kernel restarts after a handler installed with SA_RESTART.
bool restartable(uint64_t number) {
    switch (number) {
        case 25: case 29: case 32: case 56: case 63: case 64: case 65: case 66: case 67: case 68:
        case 95: case 98: case 202: case 203: case 206: case 207: case 211: case 212: case 242: case 260:
            return true;
        default:
            return false;
    }
}

}  // namespace

void initialise_break(uint64_t start) {
    g_break_start = start;
    g_break = start;
    g_break_mapped_end = start;
}

uint64_t set_break(uint64_t requested) {
    constexpr uint64_t kMaxBreak = 1ull << 32;
    if (requested < g_break_start || requested - g_break_start > kMaxBreak) return g_break;
    const uint64_t needed_end = (requested + 4095) & ~uint64_t{4095};
    if (needed_end > g_break_mapped_end) {
        void* mapped = mmap(pointer(g_break_mapped_end), needed_end - g_break_mapped_end, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == MAP_FAILED || reinterpret_cast<uint64_t>(mapped) != g_break_mapped_end) {
            if (mapped != MAP_FAILED) munmap(mapped, needed_end - g_break_mapped_end);
            return g_break;
        }
        g_break_mapped_end = needed_end;
    } else if (requested < g_break) {
        // Memory given back and taken again reads as zero, as from the kernel.
        std::memset(pointer(requested), 0, g_break - requested);
    }
    g_break = requested;
    return g_break;
}

// The result goes to X0. A signal that arrived meanwhile is delivered before
// the guest goes on, as the kernel does on its way back to user space: the
// frame records the instruction after the SVC, or the SVC itself with the
// original X0 when the call was interrupted and will be restarted.
void linux_system_call(HvCpu* s) {
    const uint64_t number = s->x[8];
    const Call* call = number < kTableSize ? kIndex.by_number[number] : nullptr;
    const uint64_t svc = s->pc;
    for (;;) {
        const uint64_t first_argument = s->x[0];
        const int64_t result =
            call == nullptr || call->kind == Kind::refuse ? -ENOSYS : serve(s, number, call);
        if (!s->signal_pending) {
            s->x[0] = static_cast<uint64_t>(result);
            return;
        }
        const bool interrupted = result == -EINTR && restartable(number);
        if (interrupted) {
            s->x[0] = first_argument;
            s->pc = svc;
        } else {
            s->x[0] = static_cast<uint64_t>(result);
            s->pc = svc + 4;
        }
        const uint64_t resume = s->pc;
        const bool restart = deliver_signals(s);
        // The handler went elsewhere (siglongjmp, a changed frame), with the mask it wants.
        end_suspend(s->pc == resume);
        if (s->pc != resume) return;
        s->pc = svc;
        if (!interrupted) return;
        if (!restart) {
            s->x[0] = static_cast<uint64_t>(-static_cast<int64_t>(EINTR));
            return;
        }
    }
}

}  // namespace halvarn::exact

// On return s->pc is the SVC's address when the guest goes on with the next
// instruction, and any other address when a signal handler sent it there.
extern "C" void hv_supervisor_call(HvCpu* s, uint32_t imm) {
    if (imm == 0) {
        halvarn::exact::linux_system_call(s);
    } else {
        s->x[0] = 0;
    }
}
