#include "base/reply_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace qm {
namespace {

// How many bytes from `p` to the next huge-page boundary (0 when `p` is on one).
size_t toHugeBoundary(const void* p) { return (kHugePage - reinterpret_cast<uintptr_t>(p) % kHugePage) % kHugePage; }

// Asks for huge pages for the whole 2 MiB pages inside [p, p + bytes).
void adviseHuge(void* p, size_t bytes) {
    size_t head = toHugeBoundary(p);
    size_t tail = (reinterpret_cast<uintptr_t>(p) + bytes) % kHugePage;
    if (bytes > head + tail) ::madvise(static_cast<char*>(p) + head, bytes - head - tail, MADV_HUGEPAGE);
}

}  // namespace

void* allocBigBlock(size_t bytes) {
    void* p = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The bytes before the first huge-page boundary go back, and so does
    // the rest of the extra page after the block.
    size_t head = toHugeBoundary(p);
    char* aligned = static_cast<char*>(p) + head;
    if (head) ::munmap(p, head);
    if (kHugePage - head) ::munmap(aligned + bytes, kHugePage - head);
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    return aligned;
}

void freeBigBlock(void* p, size_t bytes) noexcept { ::munmap(p, bytes); }

void reserveReply(std::string& buffer, size_t bytes) {
    if (bytes <= buffer.capacity()) return;
    buffer.reserve(bytes);
    // The heap hands out blocks this large fresh from mmap; only pages
    // not yet touched take the advice, which is all of them past the text.
    if (isBigBlock(bytes)) adviseHuge(buffer.data() + buffer.size(), buffer.capacity() - buffer.size());
}

void ReplyCompactor::giveBack(const char* p) noexcept {
    lastFree_ = p;
    const char* from = std::max<const char*>(kept_ + toHugeBoundary(kept_), freed_);
    const char* to = p - reinterpret_cast<uintptr_t>(p) % kHugePage;
    if (to <= from) return;
    ::madvise(const_cast<char*>(from), static_cast<size_t>(to - from), MADV_DONTNEED);
    freed_ = to;
}

}  // namespace qm
