// A program of the sanitizer build whose only work is to hold memory or
// lose it, so that the tests can show that the leak check still finds what
// it should with the roots of leak_roots.cpp: a block a global points to,
// directly or through a library loaded at run time, is no leak; a block
// nothing points to is one, small or large.
//   leak_probe [kept|lost|lost-large]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

int* volatile small;
char* volatile large;

}  // namespace

int main(int argc, char** argv) {
    const std::string_view what = argc > 1 ? argv[1] : "kept";
    small = new int(1);
    large = static_cast<char*>(std::malloc(size_t{16} << 20));  // the large-block allocator's
    // The library the client loads: its own globals are roots too.
    void* curl = dlopen("libcurl.so.4", RTLD_NOW);
    if (curl == nullptr) {
        std::fprintf(stderr, "leak_probe: %s\n", dlerror());
        return 2;
    }
    if (what == "lost") {
        small = nullptr;
    } else if (what == "lost-large") {
        large = nullptr;
    } else if (what != "kept") {
        std::fprintf(stderr, "usage: leak_probe [kept|lost|lost-large]\n");
        return 2;
    }
    return 0;
}
