// Linked into every program of the sanitizer build (CMakeLists.txt).
//
// At exit LeakSanitizer looks for pointers to the heap in every writable
// segment of every loaded module. Two ways it can be told where they are
// both cost more than the check itself in a short process:
// - its own scan of the modules' segments reads about 11 MB of tables that
//   libasan and libubsan reserve for themselves and mostly never touch:
//   mapping and reading those zero-filled pages took about 30 ms of every
//   process, and the suite starts a few thousand;
// - a root region for each module's segments reads /proc/self/maps twice
//   per region: about 50 ms in a process that has loaded libcurl and its
//   thirty libraries.
// So the check here has one root region: a copy of the words that are not
// zero in every module's writable segments but the runtimes' (whose tables
// hold no pointer into the program's heap). A pointer is a pointer
// wherever it is read, and a zero word points nowhere, so the check finds
// what it found reading the segments themselves. The copy is made as late
// as the program can: the handler that makes it is registered by the
// program's first constructor, so it runs after every exit handler and
// destructor of the program's own code; between the copy and the check run
// only the handlers that the runtime and the libraries loaded with the
// program registered at their start. (The runtime registers its check
// after the program's pre-initialisers have run, so a handler registered
// there would run after the check.) Leaving a region out can only make a
// pointer look lost, never hide a leak: a false report fails the run, it
// does not pass it.
#include <link.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The runtime's interface, by its names (its header, sanitizer/lsan_interface.h,
// comes with the compiler's sanitizer runtime, which clang-tidy's lint build
// does not install).
extern "C" {
void __lsan_register_root_region(const void* begin, std::size_t size);  // NOLINT(bugprone-reserved-identifier)

// Defaults, which LSAN_OPTIONS overrides: global segments are read from the
// copy below instead.
const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
    return "use_globals=0";
}
}

namespace {

bool isSanitizerRuntime(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    return name.starts_with("libasan.so") || name.starts_with("libubsan.so");
}

// Each writable segment of a module that is not a runtime, as the words
// the leak check reads: aligned to a pointer's size, as it reads them.
template <typename Visit>
void forEachRootSegment(dl_phdr_info* info, Visit visit) {
    if (info->dlpi_name != nullptr && isSanitizerRuntime(info->dlpi_name)) return;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        const std::uintptr_t word = sizeof(std::uintptr_t);
        const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr + word - 1) & ~(word - 1);
        const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~(word - 1);
        if (begin < end) visit(begin, end);
    }
}

struct Copy {
    std::uintptr_t* words = nullptr;
    std::size_t size = 0;      // words copied
    std::size_t capacity = 0;  // words the mapping holds
};

int countWords(dl_phdr_info* info, std::size_t, void* data) {
    auto* copy = static_cast<Copy*>(data);
    forEachRootSegment(info, [&](std::uintptr_t begin, std::uintptr_t end) {
        copy->capacity += (end - begin) / sizeof(std::uintptr_t);
    });
    return 0;
}

// Reads other modules' globals word by word, their red zones among them:
// that is what the address checks are there to refuse.
__attribute__((no_sanitize("address"))) void copyRange(Copy& copy, std::uintptr_t begin, std::uintptr_t end) {
    for (std::uintptr_t at = begin; at < end && copy.size < copy.capacity; at += sizeof(std::uintptr_t)) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives a module's place as a number
        const std::uintptr_t value = *reinterpret_cast<const volatile std::uintptr_t*>(at);
        if (value != 0) copy.words[copy.size++] = value;
    }
}

int copyWords(dl_phdr_info* info, std::size_t, void* data) {
    auto* copy = static_cast<Copy*>(data);
    forEachRootSegment(info, [&](std::uintptr_t begin, std::uintptr_t end) { copyRange(*copy, begin, end); });
    return 0;
}

void copyRoots() {
    Copy copy;
    dl_iterate_phdr(countWords, &copy);
    if (copy.capacity == 0) return;
    // Reserved for the worst case; only the pages written are ever mapped.
    void* at = mmap(nullptr, copy.capacity * sizeof(std::uintptr_t), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) {
        // Without the copy the check would report every global's memory
        // as lost: read the segments themselves, as many regions.
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void*) {
                forEachRootSegment(info, [](std::uintptr_t begin, std::uintptr_t end) {
                    // NOLINTNEXTLINE(performance-no-int-to-ptr): as above
                    __lsan_register_root_region(reinterpret_cast<const void*>(begin), end - begin);
                });
                return 0;
            },
            nullptr);
        return;
    }
    copy.words = static_cast<std::uintptr_t*>(at);
    dl_iterate_phdr(copyWords, &copy);
    if (copy.size > 0) __lsan_register_root_region(copy.words, copy.size * sizeof(std::uintptr_t));
}

// The program's first constructor: the runtime and the libraries loaded
// with the program have registered their exit handlers by then.
__attribute__((constructor(101))) void registerCopy() { std::atexit(copyRoots); }

}  // namespace
