#include "account_platform.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

void disable_core_files() noexcept
{
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Also keeps the passwords from a core pipe (a core_pattern of "|...",
    // which ignores the limit) and from an unprivileged debugger.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool random_bytes(unsigned char *buffer, std::size_t size) noexcept
{
    while (size > 0) {
        ssize_t n = getrandom(buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view data) noexcept
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

constexpr std::size_t huge_page_size = 2 * 1024 * 1024;

std::size_t mapped_size(std::size_t size)
{
    return (size + huge_page_size - 1) / huge_page_size * huge_page_size;
}

} // namespace

void *allocate_large(std::size_t size)
{
    if (size < large_memory_threshold)
        return ::operator new(size);
    // A huge page is given only to an aligned, whole 2 MiB of a mapping:
    // the mapping gets one to spare and is trimmed to start on one.
    std::size_t mapped = mapped_size(size);
    void *reserved = mmap(nullptr, mapped + huge_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        // The spare is only for speed: near a limit on the address space
        // the memory asked for is still there without it.
        void *memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::bad_alloc();
        madvise(memory, mapped, MADV_HUGEPAGE);
        return memory;
    }
    auto start = reinterpret_cast<std::uintptr_t>(reserved);
    std::uintptr_t aligned = (start + huge_page_size - 1) / huge_page_size * huge_page_size;
    if (aligned != start)
        munmap(reserved, aligned - start);
    if (std::size_t after = start + huge_page_size - aligned; after != 0)
        munmap(reinterpret_cast<void *>(aligned + mapped), after);
    void *memory = reinterpret_cast<void *>(aligned);
    // Only advice: where the system has no huge pages, 4 KiB pages serve.
    madvise(memory, mapped, MADV_HUGEPAGE);
    return memory;
}

void free_large(void *memory, std::size_t size) noexcept
{
    if (size < large_memory_threshold)
        ::operator delete(memory);
    else if (memory != nullptr)
        munmap(memory, mapped_size(size));
}
