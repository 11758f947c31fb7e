# Writes OUTPUT: a C++ file that defines embedded_web_assets() over the bytes of the page files.
# Usage: cmake -DOUTPUT=... -DINDEX=... -DSCRIPT=... -DSTYLE=... -P embed_web.cmake
function(bytes_of file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  # Break the array into lines so compilers and editors stay fast.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" body "${body}")
  set(${var} "${body}" PARENT_SCOPE)
endfunction()

bytes_of("${INDEX}" index)
bytes_of("${SCRIPT}" script)
bytes_of("${STYLE}" style)
file(WRITE "${OUTPUT}.tmp" "// Generated from web/ at build time.
#include \"service/web_assets.hpp\"

namespace vemo {
namespace {
constexpr char index_html[] = {${index} '\\0'};
constexpr char app_script[] = {${script} '\\0'};
constexpr char style_sheet[] = {${style} '\\0'};
}  // namespace

WebAssets embedded_web_assets() {
    return WebAssets{
        {index_html, sizeof index_html - 1},
        {app_script, sizeof app_script - 1},
        {style_sheet, sizeof style_sheet - 1},
        {},
    };
}

}  // namespace vemo
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
