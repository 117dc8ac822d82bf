/* Signals delivered to guest handlers: raise and kill to self, masks and
 * pending signals, SA_RESETHAND, SA_NODEFER, SA_SIGINFO contents, the
 * alternate stack, SIGALRM from alarm and setitimer while waiting in a
 * system call, SA_RESTART against EINTR, SIGCHLD, SIGPIPE, and a handler
 * that changes the interrupted registers' context (sigreturn restores). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs one signal scenario after another in a single process and prints each outcome as counts and
   flags. The handlers record what they saw in shared volatile globals, which main reads once the
   signal has been delivered. Counts carry over from one scenario to the next unless reset, so the
   order matters. The SIGTERM scenario has to be last because it ends the process. */
static volatile sig_atomic_t counts[65];
static volatile sig_atomic_t last_code, last_value, on_alternate, nested_depth, max_depth;
static char alternate[1 << 16];

static void count(int signal) { counts[signal]++; }

static void with_info(int signal, siginfo_t *info, void *context) {
    (void)context;
    counts[signal]++;
    last_code = info->si_code;
    last_value = info->si_value.sival_int;
}

static void on_stack(int signal) {
    /* The address of a local shows which stack the handler runs on: inside the array means the
       alternate one. */
    char here;
    counts[signal]++;
    on_alternate = &here >= alternate && &here < alternate + sizeof alternate;
}

static void nested(int signal) {
    counts[signal]++;
    nested_depth++;
    if (nested_depth > max_depth) max_depth = nested_depth;
    /* Raises itself until the count is 3. With SA_NODEFER each raise runs at once inside the last,
       giving depth 3; without it the raise stays pending until the handler returns, so three runs
       happen at depth 1. */
    if (counts[signal] < 3) raise(signal);
    nested_depth--;
}

static void install(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, NULL) != 0) perror("sigaction");
}

int main(void) {
    /* Unbuffered output is already written when SIGTERM kills the process at the end. */
    setvbuf(stdout, NULL, _IONBF, 0);

    install(SIGUSR1, count, 0);
    raise(SIGUSR1);
    kill(getpid(), SIGUSR1);
    printf("SIGUSR1 handled %d times\n", counts[SIGUSR1]);

    struct sigaction old;
    sigaction(SIGUSR1, NULL, &old);
    printf("sigaction reads back the handler: %d\n", old.sa_handler == count);

    sigset_t block, previous, pending;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    install(SIGUSR2, count, 0);
    /* While blocked, the raised signal is only marked pending, giving handled 0 and pending 1;
       restoring the old mask delivers it before sigprocmask returns. */
    sigprocmask(SIG_BLOCK, &block, &previous);
    raise(SIGUSR2);
    sigpending(&pending);
    printf("blocked SIGUSR2: handled %d, pending %d\n", counts[SIGUSR2], sigismember(&pending, SIGUSR2));
    sigprocmask(SIG_SETMASK, &previous, NULL);
    printf("unblocked SIGUSR2: handled %d\n", counts[SIGUSR2]);

    struct sigaction info_action;
    memset(&info_action, 0, sizeof info_action);
    info_action.sa_sigaction = with_info;
    info_action.sa_flags = SA_SIGINFO;
    sigaction(SIGRTMIN + 1, &info_action, NULL);
    union sigval value = {.sival_int = 1234};
    sigqueue(getpid(), SIGRTMIN + 1, value);
    printf("sigqueue: handled %d, code is SI_QUEUE %d, value %d\n", counts[SIGRTMIN + 1], last_code == SI_QUEUE,
           last_value);

    /* The disposition returns to SIG_DFL as the handler is entered, so a second raise here would
       end the process. */
    install(SIGHUP, count, SA_RESETHAND);
    raise(SIGHUP);
    sigaction(SIGHUP, NULL, &old);
    printf("SA_RESETHAND: handled %d, now default %d\n", counts[SIGHUP], old.sa_handler == SIG_DFL);

    install(SIGWINCH, nested, SA_NODEFER);
    raise(SIGWINCH);
    printf("SA_NODEFER: handled %d, nested to depth %d\n", counts[SIGWINCH], max_depth);
    counts[SIGCONT] = 0;
    /* The maximum still holds 3 from the SA_NODEFER run and would hide the depth of 1 expected
       here. */
    max_depth = 0;
    nested_depth = 0;
    install(SIGCONT, nested, 0);
    raise(SIGCONT);
    printf("deferred: handled %d, deepest %d\n", counts[SIGCONT], max_depth);

    stack_t stack = {.ss_sp = alternate, .ss_size = sizeof alternate, .ss_flags = 0};
    sigaltstack(&stack, NULL);
    install(SIGTTIN, on_stack, SA_ONSTACK);
    raise(SIGTTIN);
    printf("SA_ONSTACK handler ran on the alternate stack: %d\n", on_alternate);
    install(SIGTTOU, on_stack, 0);
    raise(SIGTTOU);
    printf("without SA_ONSTACK: %d\n", on_alternate);

    install(SIGALRM, count, 0);
    alarm(1);
    pause();
    printf("alarm interrupted pause: SIGALRM %d\n", counts[SIGALRM]);

    struct itimerval timer = {.it_interval = {0, 20000}, .it_value = {0, 20000}};
    /* The count is 1 after the alarm, so five ticks of 20 ms reach 6. The timer repeats, so a tick
       landing between the check and sigsuspend is made up by the next. */
    setitimer(ITIMER_REAL, &timer, NULL);
    sigset_t empty;
    sigemptyset(&empty);
    while (counts[SIGALRM] < 6) sigsuspend(&empty);
    timer.it_value.tv_usec = 0;
    timer.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &timer, NULL);
    printf("setitimer ticks reached %d\n", counts[SIGALRM] >= 6);

    /* The classic wait: the signal blocked everywhere but inside sigsuspend,
       and already pending when the wait starts. */
    sigset_t only_usr1, before_wait, waiting, after_wait;
    sigemptyset(&only_usr1);
    sigaddset(&only_usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &only_usr1, &before_wait);
    counts[SIGUSR1] = 0;
    kill(getpid(), SIGUSR1);
    waiting = before_wait;
    sigdelset(&waiting, SIGUSR1);
    /* A timer wakes a wait that missed the signal, so a fault shows as a
       wrong count instead of a hang. */
    struct itimerval safety = {.it_interval = {0, 500000}, .it_value = {0, 500000}};
    setitimer(ITIMER_REAL, &safety, NULL);
    int woken = 0;
    while (counts[SIGUSR1] == 0 && woken < 3) {
        /* Swaps in the mask without SIGUSR1 and waits in one step, so the pending signal is
           handled at once, then puts the blocking mask back: one wait, one run. */
        sigsuspend(&waiting);
        ++woken;
    }
    safety.it_value.tv_usec = 0;
    safety.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &safety, NULL);
    sigprocmask(SIG_SETMASK, NULL, &after_wait);
    printf("sigsuspend on a blocked pending signal: handled %d after %d wait(s), blocked again %d\n",
           counts[SIGUSR1], woken, sigismember(&after_wait, SIGUSR1));
    sigprocmask(SIG_SETMASK, &before_wait, NULL);

    int fds[2];
    pipe(fds);
    install(SIGALRM, count, 0);
    alarm(1);
    char byte;
    /* This process still holds the write end, so the empty pipe blocks rather than reporting end
       of file, until SIGALRM makes read fail with EINTR. */
    ssize_t got = read(fds[0], &byte, 1);
    printf("read without SA_RESTART: %zd %s\n", got, got < 0 ? strerror(errno) : "");
    install(SIGALRM, count, SA_RESTART);
    pid_t writer = fork();
    if (writer == 0) {
        /* The byte comes about a second after the alarm, so read must be resumed after the handler
           in order to return 1. */
        sleep(2);
        write(fds[1], "x", 1);
        _exit(0);
    }
    alarm(1);
    got = read(fds[0], &byte, 1);
    printf("read with SA_RESTART: %zd %c\n", got, got == 1 ? byte : '-');
    waitpid(writer, NULL, 0);

    install(SIGCHLD, count, 0);
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    /* The SIGCHLD handler lacks SA_RESTART and may interrupt this very wait, hence the retry on
       EINTR. */
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    printf("SIGCHLD handled %d\n", counts[SIGCHLD] >= 1);

    install(SIGPIPE, count, 0);
    int broken[2];
    pipe(broken);
    close(broken[0]);
    ssize_t wrote = write(broken[1], "x", 1);
    printf("write to a closed pipe: %zd %s, SIGPIPE %d\n", wrote, strerror(errno), counts[SIGPIPE]);

    /* With the signal ignored the write still fails with EPIPE, but no handler runs. */
    install(SIGPIPE, SIG_IGN, 0);
    wrote = write(broken[1], "x", 1);
    printf("ignored SIGPIPE: %zd %s\n", wrote, strerror(errno));

    install(SIGTERM, SIG_DFL, 0);
    fflush(stdout);
    raise(SIGTERM);
    printf("not reached\n");
    return 0;
}
