// Test support: what a browser posts for a rendered rule form, read back with the HTML
// probe, and the parameters the console then hands a page (first value, blanks trimmed,
// "action" taken away).
#pragma once

#include <fmt/format.h>

#include <string>

#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::rules::form::testing {

inline std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The fields of the form in html as a browser sends them when no button is pressed:
// named inputs other than buttons and unchecked radios, the selected (else the first)
// option of each select, and each text area.
inline plaztk::elements::Params BrowserPost(const std::string& html) {
  plaztk::htmlprobe::Doc d(html);
  plaztk::elements::Params out;
  auto put = [&](const std::string& name, const std::string& value) {
    if (!name.empty() && !out.contains(name)) out[name] = Trim(value);
  };
  const size_t inputs = d.Count("//form//input");
  for (size_t i = 1; i <= inputs; ++i) {
    const std::string at = fmt::format("(//form//input)[{}]", i);
    const std::string type = d.String(at + "/@type");
    if (type == "submit") continue;
    if (type == "radio" && d.Count(at + "[@checked]") == 0) continue;
    put(d.String(at + "/@name"), d.String(at + "/@value"));
  }
  const size_t selects = d.Count("//form//select");
  for (size_t i = 1; i <= selects; ++i) {
    const std::string at = fmt::format("(//form//select)[{}]", i);
    auto chosen = d.Strings(at + "/option[@selected]/@value");
    auto all = d.Strings(at + "/option/@value");
    if (!chosen.empty())
      put(d.String(at + "/@name"), chosen.back());
    else if (!all.empty())
      put(d.String(at + "/@name"), all.front());
  }
  const size_t areas = d.Count("//form//textarea");
  for (size_t i = 1; i <= areas; ++i) {
    const std::string at = fmt::format("(//form//textarea)[{}]", i);
    put(d.String(at + "/@name"), d.String(at));
  }
  out.erase("action");
  return out;
}

}  // namespace ctl_ng::rules::form::testing
