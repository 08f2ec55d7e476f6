/*
 * Opens libcurl at run time, looks up each function by name and runs the global initialisation.
 * The caller gets either a complete, initialised table or a text saying which step failed.
 */
#include "http/curl_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace qm::http {

std::expected<CurlApi, std::string> loadCurl(const std::string& library) {
    const std::string what = "libcurl (" + library + ") could not be loaded";
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror may return null, from which no std::string may be built.
        const char* why = dlerror();
        return std::unexpected(what + (why ? std::string(": ") + why : std::string()));
    }
    CurlApi a{};
    std::string missing;
    auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
    load(a.globalInit, "curl_global_init");
    load(a.easyInit, "curl_easy_init");
    load(a.setopt, "curl_easy_setopt");
    load(a.perform, "curl_easy_perform");
    load(a.getinfo, "curl_easy_getinfo");
    load(a.reset, "curl_easy_reset");
    load(a.cleanup, "curl_easy_cleanup");
    load(a.strerror, "curl_easy_strerror");
    load(a.slistAppend, "curl_slist_append");
    load(a.slistFree, "curl_slist_free_all");
    // Must come before the globalInit call: that pointer comes from the same lookups and is null
    // when its symbol is absent.
    if (!missing.empty()) return std::unexpected(what + ": it has no " + missing);
    if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected("libcurl (" + library + ") could not be initialised");
    }
    return a;
}

}  // namespace qm::http
