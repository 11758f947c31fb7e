#pragma once
#include <string_view>

namespace vemo {

// The owner page files, compiled into the program and fixed for its whole life.
struct WebAssets {
    std::string_view index_html;
    std::string_view app_script;
    std::string_view style_sheet;
    std::string_view provider_script;  // empty: this build ships no signing provider
};

// The page files of this build.
WebAssets embedded_web_assets();

}  // namespace vemo
