/* Test shim, loaded with LD_PRELOAD: makes pread on one descriptor fail or
 * come back short, and records the pauses between retries instead of
 * sleeping them.
 *
 *   SHIM_FD       descriptor to act on (others pass through)
 *   SHIM_ERRNO    errno of the failures
 *   SHIM_FAILS    number of calls on SHIM_FD that fail before reads succeed
 *   SHIM_MAXREAD  largest number of bytes one successful call returns
 *
 * shim_stats(out) gives: calls on SHIM_FD, pauses, total pause in ms, and the
 * largest byte count asked for in one call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static long calls, pauses, pause_ms, max_count;

static long env(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? atol(v) : fallback;
}

static ssize_t shimmed(pread_fn real, int fd, void* buf, size_t count, off_t offset) {
    if (fd != env("SHIM_FD", -2)) return real(fd, buf, count, offset);
    long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    long seen = max_count;
    while ((long)count > seen && !__atomic_compare_exchange_n(&max_count, &seen, (long)count, 0, __ATOMIC_SEQ_CST,
                                                              __ATOMIC_SEQ_CST)) {
    }
    if (n <= env("SHIM_FAILS", 0)) {
        errno = (int)env("SHIM_ERRNO", EIO);
        return -1;
    }
    long cap = env("SHIM_MAXREAD", 0);
    if (cap > 0 && (long)count > cap) count = (size_t)cap;
    return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn real;
    if (!real) real = (pread_fn)dlsym(RTLD_NEXT, "pread");
    return shimmed(real, fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn real;
    if (!real) real = (pread_fn)dlsym(RTLD_NEXT, "pread64");
    return shimmed(real, fd, buf, count, offset);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    (void)rem;
    __atomic_add_fetch(&pauses, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&pause_ms, (long)(req->tv_sec * 1000 + req->tv_nsec / 1000000), __ATOMIC_SEQ_CST);
    return 0;
}

void shim_stats(long* out) {
    out[0] = calls;
    out[1] = pauses;
    out[2] = pause_ms;
    out[3] = max_count;
}
