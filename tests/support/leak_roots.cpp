// Linked into every program of the sanitizer build (CMakeLists.txt).
//
// At exit LeakSanitizer looks for pointers to the heap in every writable
// segment of every loaded module, among them about 11 MB of tables that
// libasan and libubsan reserve for themselves and mostly never touch. Reading
// those zero-filled pages maps each of them: about 50 of the 90 ms that a
// short sanitizer-built process took, and the suite starts a few thousand.
// The runtimes' own tables hold no pointer into the program's heap, so the
// leak check here reads every other module's segments, as root regions,
// and leaves the runtimes' out. Leaving a region out can only make a
// pointer look lost, never hide a leak: a false report would fail the run,
// not pass it. (The runtime reads /proc/self/maps once for each root
// region, so a process that has loaded libcurl and its thirty libraries
// saves little; one that has not ends in half the time.)
#include <link.h>

#include <cstddef>
#include <cstdlib>
#include <string_view>

// The runtime's interface, by its names (its header, sanitizer/lsan_interface.h,
// comes with the compiler's sanitizer runtime, which clang-tidy's lint build
// does not install).
extern "C" {
void __lsan_register_root_region(const void* begin, std::size_t size);  // NOLINT(bugprone-reserved-identifier)

// Defaults, which LSAN_OPTIONS overrides: global segments are scanned as the
// root regions below instead.
const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
    return "use_globals=0";
}
}

namespace {

bool isSanitizerRuntime(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    return name.starts_with("libasan.so") || name.starts_with("libubsan.so");
}

int registerModule(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name != nullptr && isSanitizerRuntime(info->dlpi_name)) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
            // The loader gives a module's place as a number.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            auto* begin = reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr);
            __lsan_register_root_region(begin, segment.p_memsz);
        }
    }
    return 0;
}

// Runs before the leak check, which the runtime registered with atexit
// before any constructor ran; libraries loaded since start (libcurl) are
// among the modules by then.
void registerRoots() { dl_iterate_phdr(registerModule, nullptr); }

[[maybe_unused]] const int registered = std::atexit(registerRoots);

}  // namespace
