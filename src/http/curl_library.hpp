#pragma once
// libcurl, loaded with dlopen on the first request: the functions we call,
// found by name. This header and the other curl_* files of this folder are
// the only code that sees libcurl's types; nothing else includes
// <curl/curl.h>.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <expected>
#include <string>

namespace qm::http {

struct CurlApi {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*reset)(CURL*);
    void (*cleanup)(CURL*);
    const char* (*strerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFree)(curl_slist*);
};

// Loads and initialises `library` ("libcurl.so.4"); on failure returns the
// reason, naming the library.
std::expected<CurlApi, std::string> loadCurl(const std::string& library);

}  // namespace qm::http
