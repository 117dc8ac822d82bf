// System calls of exact-mode guests. SVC #0 is the Linux AArch64 system call
// interface (number in X8, arguments in X0..X5, result in X0); the calls a
// single-threaded static glibc program makes are served by the host kernel,
// converting the few structures and flags whose layout differs between
// AArch64 and x86-64. Anything else returns -ENOSYS. Other SVC numbers are
// the console's supervisor calls, answered by the stub of the default
// runtime (X0 = 0).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exact_internal.h"

namespace halvarn::exact {
namespace {

// Linux AArch64 (asm-generic) system call numbers served here.
enum GuestCall : uint64_t {
    kGetcwd = 17, kDup = 23, kDup3 = 24, kFcntl = 25, kIoctl = 29, kMkdirat = 34, kUnlinkat = 35,
    kSymlinkat = 36, kLinkat = 37, kRenameat = 38, kFtruncate = 46, kFaccessat = 48, kChdir = 49,
    kFchmod = 52, kFchmodat = 53, kOpenat = 56, kClose = 57, kPipe2 = 59, kGetdents64 = 61, kLseek = 62,
    kRead = 63, kWrite = 64, kReadv = 65, kWritev = 66, kPread64 = 67, kPwrite64 = 68, kPselect6 = 72,
    kPpoll = 73, kReadlinkat = 78, kNewfstatat = 79, kFstat = 80, kFsync = 82, kUtimensat = 88, kExit = 93,
    kExitGroup = 94, kSetTidAddress = 96, kFutex = 98, kSetRobustList = 99, kNanosleep = 101,
    kClockGettime = 113, kClockGetres = 114, kClockNanosleep = 115, kSchedGetaffinity = 123,
    kSchedYield = 124, kKill = 129, kTkill = 130, kTgkill = 131, kSigaltstack = 132, kRtSigaction = 134,
    kRtSigprocmask = 135, kTimes = 153, kUname = 160, kGetrlimit = 163, kGetrusage = 165, kUmask = 166,
    kGettimeofday = 169, kGetpid = 172, kGetppid = 173, kGetuid = 174, kGeteuid = 175, kGetgid = 176,
    kGetegid = 177, kGettid = 178, kSysinfo = 179, kBrk = 214, kMunmap = 215, kMremap = 216, kMmap = 222,
    kMprotect = 226, kMadvise = 233, kPrlimit64 = 261, kGetrandom = 278, kStatx = 291, kFaccessat2 = 439,
};

// Calls whose arguments mean the same on both sides: the host number.
struct PassThrough {
    uint64_t guest;
    long host;
};
constexpr PassThrough kPassThrough[] = {
    {kGetcwd, SYS_getcwd}, {kDup, SYS_dup}, {kDup3, SYS_dup3}, {kMkdirat, SYS_mkdirat},
    {kUnlinkat, SYS_unlinkat}, {kSymlinkat, SYS_symlinkat}, {kLinkat, SYS_linkat}, {kRenameat, SYS_renameat},
    {kFtruncate, SYS_ftruncate}, {kFaccessat, SYS_faccessat}, {kChdir, SYS_chdir}, {kFchmod, SYS_fchmod},
    {kFchmodat, SYS_fchmodat}, {kClose, SYS_close}, {kPipe2, SYS_pipe2}, {kGetdents64, SYS_getdents64},
    {kLseek, SYS_lseek}, {kRead, SYS_read}, {kWrite, SYS_write}, {kReadv, SYS_readv}, {kWritev, SYS_writev},
    {kPread64, SYS_pread64}, {kPwrite64, SYS_pwrite64}, {kPselect6, SYS_pselect6}, {kPpoll, SYS_ppoll},
    {kReadlinkat, SYS_readlinkat}, {kFsync, SYS_fsync}, {kUtimensat, SYS_utimensat},
    {kNanosleep, SYS_nanosleep}, {kClockGettime, SYS_clock_gettime}, {kClockGetres, SYS_clock_getres},
    {kClockNanosleep, SYS_clock_nanosleep}, {kSchedGetaffinity, SYS_sched_getaffinity},
    {kSchedYield, SYS_sched_yield}, {kTimes, SYS_times}, {kGetrlimit, SYS_getrlimit},
    {kGetrusage, SYS_getrusage}, {kUmask, SYS_umask}, {kGettimeofday, SYS_gettimeofday},
    {kGetpid, SYS_getpid}, {kGetppid, SYS_getppid}, {kGetuid, SYS_getuid}, {kGeteuid, SYS_geteuid},
    {kGetgid, SYS_getgid}, {kGetegid, SYS_getegid}, {kGettid, SYS_gettid}, {kSysinfo, SYS_sysinfo},
    {kMunmap, SYS_munmap}, {kMremap, SYS_mremap}, {kMmap, SYS_mmap}, {kMprotect, SYS_mprotect},
    {kMadvise, SYS_madvise}, {kPrlimit64, SYS_prlimit64}, {kGetrandom, SYS_getrandom}, {kStatx, SYS_statx},
    {kFaccessat2, SYS_faccessat2},
};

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

// Terminal and descriptor queries whose structures are the same on both sides.
bool ioctl_passes(uint64_t request) {
    switch (request) {
        case 0x5401:  // TCGETS
        case 0x5402:  // TCSETS
        case 0x5403:  // TCSETSW
        case 0x5404:  // TCSETSF
        case 0x540F:  // TIOCGPGRP
        case 0x5413:  // TIOCGWINSZ
        case 0x541B:  // FIONREAD
            return true;
        default:
            return false;
    }
}

int64_t serve(HvCpu* s, uint64_t number) {
    const uint64_t a0 = s->x[0], a1 = s->x[1], a2 = s->x[2], a3 = s->x[3], a4 = s->x[4], a5 = s->x[5];
    switch (number) {
        case kOpenat:
            return result_of(syscall(SYS_openat, a0, a1, host_open_flags(a2), a3));
        case kFcntl: {
            constexpr uint64_t kGetFlags = 3, kSetFlags = 4;
            if (a1 == kSetFlags) return result_of(syscall(SYS_fcntl, a0, a1, host_open_flags(a2)));
            const int64_t result = result_of(syscall(SYS_fcntl, a0, a1, a2));
            if (a1 == kGetFlags && result >= 0) return static_cast<int64_t>(guest_open_flags(static_cast<uint64_t>(result)));
            return result;
        }
        case kIoctl:
            if (!ioctl_passes(a1)) return -ENOTTY;
            return result_of(syscall(SYS_ioctl, a0, a1, a2));
        case kFstat: {
            struct stat host;
            if (fstat(static_cast<int>(a0), &host) != 0) return -errno;
            store_stat(a1, host);
            return 0;
        }
        case kNewfstatat: {
            struct stat host;
            if (fstatat(static_cast<int>(a0), static_cast<const char*>(pointer(a1)), &host, static_cast<int>(a3)) != 0) {
                return -errno;
            }
            store_stat(a2, host);
            return 0;
        }
        case kUname: {
            struct utsname host;
            if (uname(&host) != 0) return -errno;
            std::strncpy(host.machine, "aarch64", sizeof host.machine);
            std::memcpy(pointer(a0), &host, sizeof host);
            return 0;
        }
        case kBrk:
            return static_cast<int64_t>(set_break(a0));
        case kExit:
        case kExitGroup:
            _exit(static_cast<int>(a0 & 0xff));
        case kSetTidAddress:
            return result_of(syscall(SYS_gettid));
        case kSetRobustList:
            return 0;
        case kFutex: {
            // One guest thread: nobody else can wake a waiter or be woken.
            const uint64_t operation = a1 & 0x7f;
            return operation == 0 || operation == 9 ? -EAGAIN : 0;
        }
        case kRtSigaction:
            // Signals are not delivered to guest code; the host keeps its own handlers.
            if (a2 != 0) std::memset(pointer(a2), 0, 24 + (a3 < 128 ? a3 : 128));
            return 0;
        case kRtSigprocmask:
            if (a2 != 0) std::memset(pointer(a2), 0, a3 < 128 ? a3 : 128);
            return 0;
        case kSigaltstack:
            if (a1 != 0) std::memset(pointer(a1), 0, 24);
            return 0;
        case kKill:
        case kTkill:
        case kTgkill: {
            const uint64_t signal_number = number == kTgkill ? a2 : a1;
            if (signal_number == 0) return 0;
            // The guest signals itself (abort, raise): the process ends the
            // way it would have, with that signal.
            signal(static_cast<int>(signal_number), SIG_DFL);
            raise(static_cast<int>(signal_number));
            return 0;
        }
        default:
            break;
    }
    for (const PassThrough& call : kPassThrough) {
        if (call.guest == number) return result_of(syscall(call.host, a0, a1, a2, a3, a4, a5));
    }
    return -ENOSYS;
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

void linux_system_call(HvCpu* s) { s->x[0] = static_cast<uint64_t>(serve(s, s->x[8])); }

}  // namespace halvarn::exact

extern "C" void hv_supervisor_call(HvCpu* s, uint32_t imm) {
    if (imm == 0) {
        halvarn::exact::linux_system_call(s);
    } else {
        s->x[0] = 0;
    }
}
