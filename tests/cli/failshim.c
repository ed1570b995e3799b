/* Preloaded into gptmend-cli by the tests: makes one kind of file operation fail with a chosen errno,
 * as a full disk or a failing device would. FAILSHIM_OP is write, pwrite, fsync, fsync_matching (only
 * the fsync of matching files, as write), rename or read; FAILSHIM_ERRNO the error number. write,
 * pwrite and read fail only for files whose name holds
 * FAILSHIM_MATCH (default "-Fix"), so the program's own output still gets through. FAILSHIM_AFTER lets
 * that many matching calls through first; FAILSHIM_KILL=1 kills the process with SIGKILL instead of
 * failing the call, as a crash or a power cut at that step would.
 *
 * read stands for a disk with bad sectors: read, pread and pread64 fail on the bytes that
 * FAILSHIM_BAD names ("first-end,first-end", byte offsets, each end excluded), after FAILSHIM_DELAY_MS
 * milliseconds (default 20) as the kernel's retries take; a read that starts before a bad byte gets
 * the bytes up to it, as the kernel gives them. FAILSHIM_LOG, when set, names a file that gets one
 * line "offset count" per failed read.
 *
 * FAILSHIM_SIGNAL=N sends signal N to the whole process at the matching pwrite and then lets the write
 * go on, as a SIGTERM from outside arriving between two sector writes would. rename covers renameat
 * and renameat2. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Sets *slot, a pointer to function, to the next definition of name after this library's. */
static void bind_next(void* slot, const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(slot, &found, sizeof found);
}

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
    if (!real) bind_next(&real, "write");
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
    if (!real) bind_next(&real, "pwrite");
    if (failing("pwrite") && matching(fd) && !pwriteGoesOn()) return fail();
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) bind_next(&real, "pwrite64");
    if (failing("pwrite") && matching(fd) && !pwriteGoesOn()) return fail();
    return real(fd, buffer, count, offset);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) bind_next(&real, "fsync");
    if (failing("fsync_matching") && matching(fd)) return fail();
    return failing("fsync") ? fail() : real(fd);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) bind_next(&real, "rename");
    return failing("rename") ? fail() : real(from, to);
}

/* The first bad byte in [offset, offset + count), or -1. */
static long long first_bad(long long offset, size_t count) {
    long long found = -1;
    for (const char* at = getenv("FAILSHIM_BAD"); at && *at;) {
        char* end;
        const long long first = strtoll(at, &end, 10);
        if (*end != '-') break;
        const long long last = strtoll(end + 1, &end, 10);
        if (first < offset + (long long)count && offset < last) {
            const long long bad = first > offset ? first : offset;
            if (found < 0 || bad < found) found = bad;
        }
        at = *end == ',' ? end + 1 : end;
    }
    return found;
}

static ssize_t fail_read(long long offset, size_t count) {
    const char* delay = getenv("FAILSHIM_DELAY_MS");
    const long ms = delay ? atol(delay) : 20;
    const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
    const char* log = getenv("FAILSHIM_LOG");
    if (log) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dprintf(fd, "%lld %zu\n", offset, count);
            close(fd);
        }
    }
    const char* number = getenv("FAILSHIM_ERRNO");
    errno = number ? atoi(number) : EIO;
    return -1;
}

/* How many of count bytes at offset to read for real: all, the bytes before a bad one, or none (-1:
 * fail the call). */
static long long readable(int fd, long long offset, size_t count) {
    if (!failing("read") || offset < 0 || !matching(fd)) return (long long)count;
    const long long bad = first_bad(offset, count);
    if (bad < 0) return (long long)count;
    return bad == offset ? -1 : bad - offset;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) bind_next(&real, "pread");
    const long long n = readable(fd, offset, count);
    return n < 0 ? fail_read(offset, count) : real(fd, buffer, (size_t)n, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) bind_next(&real, "pread64");
    const long long n = readable(fd, offset, count);
    return n < 0 ? fail_read(offset, count) : real(fd, buffer, (size_t)n, offset);
}

/* libblkid reads after an lseek. */
ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) bind_next(&real, "read");
    if (!failing("read")) return real(fd, buffer, count);
    const long long offset = lseek(fd, 0, SEEK_CUR);
    const long long n = readable(fd, offset, count);
    return n < 0 ? fail_read(offset, count) : real(fd, buffer, (size_t)n);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) bind_next(&real, "renameat");
    return failing("rename") ? fail() : real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) bind_next(&real, "renameat2");
    return failing("rename") ? fail() : real(fromDir, from, toDir, to, flags);
}
