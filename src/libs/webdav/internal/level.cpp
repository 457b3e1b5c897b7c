// The level of a request path in a DAV tree, apart from the rest of the layer so that the
// path parsers can be built alone.
#include <algorithm>
#include <string>
#include <vector>

#include "libs/webdav/internal/props.h"

namespace webdav::internal {

namespace {

// The path cleaned lexically: repeated "/" and "." segments gone, ".." taking the segment
// before it (dropped at the top of a rooted path), no trailing "/"; "." when nothing is left.
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

}  // namespace

int ResourceLevel(std::string_view prefix, std::string_view path) {
  std::string p = CleanPath(path);
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p == "/") return 0;
  return static_cast<int>(std::count(p.begin(), p.end(), '/'));
}

}  // namespace webdav::internal
