// The console's style sheets, scripts and icons, compiled into the program from web/static.
#pragma once

#include <map>
#include <string_view>

namespace ctl_ng {

// Path below the static root ("static/css/bootstrap.min.css") -> the file's bytes.
const std::map<std::string_view, std::string_view>& staticFS();

// The media type detected from a file's first bytes: "image/png", "image/gif",
// "image/jpeg", "image/x-icon", "image/webp", "text/plain; charset=utf-8" for text, else
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace ctl_ng
