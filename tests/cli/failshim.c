/* Preloaded into gptmend-cli by the tests: makes one kind of file operation fail with a chosen errno,
 * as a full disk or a failing device would. FAILSHIM_OP is write, pwrite, fsync or rename;
 * FAILSHIM_ERRNO the error number. write and pwrite fail only for files whose name holds
 * FAILSHIM_MATCH (default "-Fix"), so the program's own output still gets through. FAILSHIM_AFTER lets
 * that many matching calls through first; FAILSHIM_KILL=1 kills the process with SIGKILL instead of
 * failing the call, as a crash or a power cut at that step would. FAILSHIM_SIGNAL=N sends signal N to
 * the whole process at the matching pwrite and then lets the write go on, as a SIGTERM from outside
 * arriving between two sector writes would. rename covers renameat and renameat2. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char* op) {
    const char* chosen = getenv("FAILSHIM_OP");
    return chosen && strcmp(chosen, op) == 0;
}

static int fail(void) {
    const char* kill = getenv("FAILSHIM_KILL");
    if (kill && strcmp(kill, "1") == 0) raise(SIGKILL);
    const char* number = getenv("FAILSHIM_ERRNO");
    errno = number ? atoi(number) : EIO;
    return -1;
}

/* Whether a call on fd is one to fail: its file's name holds FAILSHIM_MATCH, and FAILSHIM_AFTER such
 * calls have already gone through. */
static int matching(int fd) {
    static int seen;
    const char* match = getenv("FAILSHIM_MATCH");
    const char* after = getenv("FAILSHIM_AFTER");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    if (!strstr(target, match ? match : "-Fix")) return 0;
    return seen++ >= (after ? atoi(after) : 0);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (failing("write") && matching(fd)) return fail();
    return real(fd, buffer, count);
}

/* A matching pwrite: signalled (and then written) or failed. Returns 1 when the call is to go on. */
static int pwriteGoesOn(void) {
    const char* signal = getenv("FAILSHIM_SIGNAL");
    if (!signal) return 0;
    kill(getpid(), atoi(signal));
    return 1;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    if (failing("pwrite") && matching(fd) && !pwriteGoesOn()) return fail();
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    if (failing("pwrite") && matching(fd) && !pwriteGoesOn()) return fail();
    return real(fd, buffer, count, offset);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return failing("fsync") ? fail() : real(fd);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return failing("rename") ? fail() : real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return failing("rename") ? fail() : real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return failing("rename") ? fail() : real(fromDir, from, toDir, to, flags);
}
