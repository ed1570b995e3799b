/* Preloaded into gptmend-cli by the tests: makes one kind of file operation fail with a chosen errno,
 * as a full disk or a failing device would. FAILSHIM_OP is write, fsync or rename; FAILSHIM_ERRNO the
 * error number. write fails only for files whose name holds "-Fix", so the program's own output
 * still gets through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char* op) {
    const char* chosen = getenv("FAILSHIM_OP");
    return chosen && strcmp(chosen, op) == 0;
}

static int fail(void) {
    const char* number = getenv("FAILSHIM_ERRNO");
    errno = number ? atoi(number) : EIO;
    return -1;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (failing("write")) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (strstr(target, "-Fix")) return fail();
        }
    }
    return real(fd, buffer, count);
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
