/* Processes: fork, pipes between parent and child, wait status of exits and
 * signal deaths, execve of a host program, system() and posix_spawn (vfork
 * children), waitid, getpgid/getgroups and friends. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Forks children that exit, die from signals or run other programs, and prints what the parent
   learns from each wait status. main first makes stdout unbuffered, then runs the pipe, status,
   exec and identity parts in turn. Parent and children share the same output, so the parts wait
   for their children to keep the lines in order. The environment declared here is handed on to the
   executed and spawned programs. */
extern char **environ;

/* The exit code or signal number may be read only after the matching WIF test has succeeded, hence
   the order of branches. */
static void describe(const char *what, int status) {
    if (WIFEXITED(status)) printf("%s: exited %d\n", what, WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) printf("%s: killed by signal %d\n", what, WTERMSIG(status));
    else printf("%s: status %#x\n", what, status);
}

static void pipe_round_trip(void) {
    int to_child[2], to_parent[2];
    if (pipe(to_child) || pipe(to_parent)) { perror("pipe"); exit(1); }
    pid_t child = fork();
    if (child == 0) {
        /* The child closes the ends it does not use; a writer left open in the reading process
           would keep end of file from ever being seen. */
        close(to_child[1]);
        close(to_parent[0]);
        char buffer[64];
        ssize_t n = read(to_child[0], buffer, sizeof buffer);
        /* Lower and upper case ASCII letters differ by 32, so 'h' (104) becomes 'H' (72); spaces
           are left alone. */
        for (ssize_t i = 0; i < n; ++i) if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] -= 32;
        write(to_parent[1], buffer, (size_t)n);
        _exit(n > 0 ? 3 : 4);
    }
    close(to_child[0]);
    /* With the parent's copy closed, the read below returns end of file instead of blocking if the
       child dies without answering. */
    close(to_parent[1]);
    /* 20 is the text's length without its terminator. The zeroed reply, read to one byte less than
       its size, is what terminates the answer. */
    write(to_child[1], "hello through a pipe", 20);
    close(to_child[1]);
    char reply[64] = {0};
    ssize_t n = read(to_parent[0], reply, sizeof reply - 1);
    printf("child answered %zd bytes: %s\n", n, reply);
    int status;
    pid_t waited = waitpid(child, &status, 0);
    printf("waitpid returned the child: %d\n", waited == child);
    describe("pipe child", status);
}

static void statuses(void) {
    static const int codes[] = {0, 1, 42, 255};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        pid_t child = fork();
        /* 255 is the largest code that survives, as the wait status keeps only eight bits. */
        if (child == 0) exit(codes[i]);
        int status;
        waitpid(child, &status, 0);
        describe("exit code", status);
    }
    pid_t child = fork();
    /* Exit code 9 would appear only if the signal failed to end the child. */
    if (child == 0) { raise(SIGTERM); _exit(9); }
    int status;
    waitpid(child, &status, 0);
    describe("raise(SIGTERM)", status);
    child = fork();
    if (child == 0) {
        /* qemu reports the core dump on stderr; keep the streams comparable. */
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        abort();
    }
    waitpid(child, &status, 0);
    describe("abort", status);
    child = fork();
    if (child == 0) { pause(); _exit(0); }
    /* The child need not have reached pause yet, because SIGKILL cannot be blocked or caught and
       ends it at any point. */
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    describe("kill(SIGKILL)", status);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    child = fork();
    if (child == 0) _exit(17);
    /* waitid fills a siginfo_t instead of a packed status, so si_status holds the plain exit code
       17. */
    waitid(P_PID, (id_t)child, &info, WEXITED);
    printf("waitid: code %d status %d same pid %d\n", info.si_code, info.si_status, info.si_pid == child);
    printf("wait with no children: %d %s\n", wait(&status), strerror(errno));
}

static void exec_and_spawn(void) {
    /* Text still buffered at a fork would be copied into the child and could be printed twice. */
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        char *argv[] = {"/bin/echo", "printed by an exec'd program", NULL};
        execve(argv[0], argv, environ);
        /* Reached only if execve fails, since a successful call replaces this program. */
        _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
    describe("execve /bin/echo", status);
    child = fork();
    if (child == 0) {
        char *argv[] = {"/nonexistent/program", NULL};
        execve(argv[0], argv, environ);
        printf("execve failed: %s\n", strerror(errno));
        fflush(stdout);
        /* After a failed execve the child is still running this code, so it must leave here or it
           would carry on as a second parent. */
        _exit(5);
    }
    waitpid(child, &status, 0);
    describe("execve of a missing file", status);
    fflush(stdout);
    status = system("echo from system; exit 7");
    describe("system", status);
    /* With sh -c, the argument after the script becomes $0, so the shell prints "echo from
       posix_spawn arg". */
    char *argv[] = {"sh", "-c", "echo from posix_spawn \"$0\"; exit 3", "arg", NULL};
    pid_t spawned;
    int error = posix_spawnp(&spawned, "sh", NULL, NULL, argv, environ);
    waitpid(spawned, &status, 0);
    printf("posix_spawnp: %d\n", error);
    describe("posix_spawn", status);
    /* A missing program may be reported as a returned error number or through a child's exit
       status, so both outcomes are handled. */
    error = posix_spawn(&spawned, "/nonexistent/program", NULL, NULL, argv, environ);
    if (error == 0) {
        waitpid(spawned, &status, 0);
        describe("posix_spawn of a missing file", status);
    } else {
        printf("posix_spawn of a missing file: %s\n", strerror(error));
    }
}

static void identity(void) {
    /* Ids differ from run to run, so comparisons are printed instead of the numbers. */
    printf("getpgid(0) == getpgrp(): %d\n", getpgid(0) == getpgrp());
    printf("getsid(0) > 0: %d\n", getsid(0) > 0);
    gid_t groups[256];
    int count = getgroups(256, groups);
    printf("getgroups works: %d\n", count >= 0);
    const char *path = "processes.owned.tmp";
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    close(fd);
    /* Giving the file its current owner and group needs no privilege, and success prints 0. */
    printf("fchownat to own ids: %d\n", fchownat(AT_FDCWD, path, getuid(), getgid(), 0));
    unlink(path);
    pid_t child = fork();
    if (child == 0) {
        printf("child: getppid is the parent %d, setpgid %d\n", getppid() != getpid(), setpgid(0, 0));
        fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
}

int main(void) {
    /* Must come before any output. Unbuffered writes leave nothing pending for a fork to duplicate
       and keep this program's lines in order with those of the programs it starts. */
    setvbuf(stdout, NULL, _IONBF, 0);
    pipe_round_trip();
    statuses();
    exec_and_spawn();
    identity();
    return 0;
}
