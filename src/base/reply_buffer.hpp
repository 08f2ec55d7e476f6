#pragma once
// The memory policy for a reply's bytes, from the transport that receives
// them to the reader that decodes them, in one place:
//
// - Large blocks come straight from mmap, aligned to 2 MiB and marked for
//   transparent huge pages: on virtual machines that fault each fresh 4 KiB
//   page in at great cost, a large reply then faults once per 2 MiB rather
//   than once per 4 KiB. The transport reserves a reply's buffer
//   with reserveReply; the decoded tree's arena takes its chunks from
//   allocBigBlock.
// - A reader that needs only some pieces of the bytes (the texts a decoded
//   document points to) moves each piece down to the front of the buffer as
//   it reads, and gives back the whole pages between what it kept and what
//   it has yet to read (ReplyCompactor), so the bytes and what is decoded
//   from them are never both whole in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qm {

inline constexpr size_t kHugePage = size_t(2) << 20;
// Blocks this large and larger come from mmap, in whole huge pages.
inline bool isBigBlock(size_t bytes) { return bytes >= kHugePage; }
inline size_t bigBlockSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
// `bytes`: a multiple of kHugePage. Throws std::bad_alloc when the system refuses.
void* allocBigBlock(size_t bytes);
void freeBigBlock(void* p, size_t bytes) noexcept;

// Makes room for `bytes` in `buffer`, which a reply's body is received
// into, backing large buffers with huge pages where the system allows.
void reserveReply(std::string& buffer, size_t bytes);

// Keeps pieces of a buffer that is read front to back: each piece kept
// moves down to the end of the kept ones (never past what is still to be
// read), and the whole huge pages between what is kept and where reading is
// are given back to the system. A page given back reads as zeros if it is
// written again, which only kept pieces do. The buffer's bytes are lost
// for anything but the kept pieces.
class ReplyCompactor {
public:
    explicit ReplyCompactor(std::string& buffer) noexcept
        : kept_(buffer.data()), freed_(buffer.data()), lastFree_(buffer.data()) {}

    // Moves the piece [s, s + n), already read, to the end of what is kept
    // and returns where it now is.
    const char* keep(const char* s, size_t n) noexcept {
        if (s != kept_) std::memmove(kept_, s, n);
        const char* at = kept_;
        kept_ += n;
        return at;
    }
    // Reading has reached `p`: gives back the pages behind it that hold
    // nothing kept, once every huge page of progress.
    void readTo(const char* p) noexcept {
        if (p - lastFree_ >= static_cast<ptrdiff_t>(kHugePage)) giveBack(p);
    }

private:
    void giveBack(const char* p) noexcept;
    char* kept_;            // where the next kept piece goes
    const char* freed_;     // the pages before it and after kept_ are given back
    const char* lastFree_;  // where reading was when pages were last given back
};

}  // namespace qm
