#include "tests/test_alloc_count.h"

#include <cstdint>
#include <cstdlib>

namespace {
// Only the thread that counts: a test's own helper threads (a pty peer) may allocate.
thread_local bool counting = false;
volatile size_t counted = 0;

void count() {
    if (counting) counted = counted + 1;
}
} // namespace

void alloc_count_begin() {
    counted = 0;
    counting = true;
}

size_t alloc_count_end() {
    counting = false;
    return counted;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc: ask it to report each allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));

namespace {
void on_malloc(const volatile void *, size_t) {
    count();
}
void on_free(const volatile void *) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace
#else
// glibc's own allocator behind counting replacements; operator new allocates through malloc.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    count();
    return __libc_realloc(p, size);
}
void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    count();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) {
    __libc_free(p);
}
}
#endif
