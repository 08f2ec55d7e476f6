#pragma once
// The files of sandbox/web/static, compiled in by the build (web_assets.cpp
// is generated from them by cmake/embed_web.cmake).
#include <cstddef>
#include <string_view>

namespace sandbox::web {

struct Asset {
    std::string_view name;  // file name, such as "app.js"
    std::string_view body;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace sandbox::web
