#include "libs/webdav/internal/props.h"

#include <algorithm>

#include "libs/osteltypes/collection_records.h"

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

const Name kHref{kNamespace, "href"};

}  // namespace

int ResourceLevel(std::string_view prefix, std::string_view path) {
  std::string p = CleanPath(path);
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  if (p.empty() || p.front() != '/') p.insert(0, "/");
  if (p == "/") return 0;
  return static_cast<int>(std::count(p.begin(), p.end(), '/'));
}

void HrefsProp::MarshalXML(XmlWriter& w) const {
  w.Start(name);
  for (const std::string& h : hrefs) w.TextElement(kHref, h);
  w.End();
}

std::string PathHref(const std::string& path) { return Href::OfPath(path).String(); }

PropFindFunc HrefsOf(Name name, std::vector<std::string> hrefs) {
  return Fixed(HrefsProp{std::move(name), std::move(hrefs)});
}

PropFindFunc PrincipalProp(const std::string& principal) {
  CurrentUserPrincipal p;
  p.Href = Href::OfPath(principal);
  return Fixed(std::move(p));
}

PropFindFunc ResourceTypes(std::vector<Name> names) { return Fixed(NewResourceType(names)); }

std::vector<Name> CollectionPrivileges(const Name& second, const std::string& permission) {
  std::vector<Name> out{PrivilegeRead, second, PrivilegeReadCurrentUserPrivilegeSet};
  if (permission == osteltypes::kPermissionAll) {
    out.insert(out.end(), {PrivilegeWrite, PrivilegeWriteContent, PrivilegeWriteProperties,
                           PrivilegeBind, PrivilegeUnbind});
  }
  return out;
}

}  // namespace webdav::internal
