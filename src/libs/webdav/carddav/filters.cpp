// The filter of an address-book query (RFC 6352 section 10.5): read from its elements, then
// turned into the records the store gets. The store of this server answers every contact of
// a book whatever the filter; the filter is still read and checked, so that a client learns
// of a malformed one.
#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/carddav/adapter.h"

namespace webdav::carddav {

namespace {

using internal::Name;
using internal::RawXMLValue;

commerr::Error Bad(commerr::Error err) { return internal::MakeHTTPError(400, std::move(err)); }
commerr::Error Bad(std::string text) { return Bad(commerr::New(std::move(text))); }

std::optional<std::string> Attr(const RawXMLValue& v, std::string_view local) {
  if (const auto* s = v.Start())
    for (const auto& a : s->attrs)
      if (a.name.Space.empty() && a.name.Local == local) return a.value;
  return std::nullopt;
}

// Calls take(local name, child) for each child element; a child carrying one of the names
// of this vocabulary must be in the CardDAV namespace (is-not-defined is known by its local
// name alone).
template <class F>
commerr::Error Children(const RawXMLValue& v, F take) {
  static const std::string_view kNames[] = {"prop-filter", "param-filter", "text-match"};
  for (const RawXMLValue& c : v.children) {
    const auto* s = c.Start();
    if (!s) continue;
    const std::string& local = s->name.Local;
    if (local == "is-not-defined") {
      if (commerr::Error err = take(local, c)) return err;
      continue;
    }
    for (std::string_view n : kNames) {
      if (local != n) continue;
      if (commerr::Error err = internal::CheckElementName(s->name, Name{kNamespace, local}))
        return Bad(err);
      if (commerr::Error err = take(local, c)) return err;
    }
  }
  return {};
}

commerr::Result<FilterTest> ReadTest(const RawXMLValue& v) {
  auto t = Attr(v, "test");
  if (!t) return FilterTest{};
  if (*t != "anyof" && *t != "allof")
    return commerr::Unexpected(
        Bad(fmt::format("carddav: invalid filter test value: {}", helpers::utf8::Quote(*t))));
  return *t;
}

commerr::Result<xmlTextMatch> ReadTextMatch(const RawXMLValue& v) {
  xmlTextMatch tm;
  tm.Text = internal::CharDataOf(v);
  if (auto negate = Attr(v, "negate-condition")) {
    if (*negate != "yes" && *negate != "no")
      return commerr::Unexpected(Bad(fmt::format("carddav: invalid negate-condition value: {}",
                                                 helpers::utf8::Quote(*negate))));
    tm.NegateCondition = *negate == "yes";
  }
  if (auto mt = Attr(v, "match-type")) {
    if (*mt != "equals" && *mt != "contains" && *mt != "starts-with" && *mt != "ends-with")
      return commerr::Unexpected(
          Bad(fmt::format("carddav: invalid match type value: {}", helpers::utf8::Quote(*mt))));
    tm.MatchType = *mt;
  }
  return tm;
}

commerr::Result<xmlParamFilter> ReadParamFilter(const RawXMLValue& v) {
  xmlParamFilter pf;
  pf.Name = Attr(v, "name").value_or("");
  commerr::Error err = Children(v, [&](const std::string& local, const RawXMLValue& c) {
    if (local == "is-not-defined") pf.IsNotDefined = true;
    if (local != "text-match") return commerr::Error();
    auto tm = ReadTextMatch(c);
    if (!tm) return tm.error();
    pf.TextMatch = std::move(*tm);
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return pf;
}

commerr::Result<xmlPropFilter> ReadPropFilter(const RawXMLValue& v) {
  xmlPropFilter pf;
  pf.Name = Attr(v, "name").value_or("");
  auto test = ReadTest(v);
  if (!test) return commerr::Unexpected(test.error());
  pf.Test = *test;
  commerr::Error err = Children(v, [&](const std::string& local, const RawXMLValue& c) {
    if (local == "is-not-defined") pf.IsNotDefined = true;
    if (local == "text-match") {
      auto tm = ReadTextMatch(c);
      if (!tm) return tm.error();
      pf.TextMatches.push_back(std::move(*tm));
    }
    if (local == "param-filter") {
      auto p = ReadParamFilter(c);
      if (!p) return p.error();
      pf.Params.push_back(std::move(*p));
    }
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return pf;
}

TextMatch Decoded(const xmlTextMatch& tm) { return {tm.Text, tm.NegateCondition, tm.MatchType}; }

}  // namespace

commerr::Result<xmlFilter> readFilter(const RawXMLValue& v) {
  if (commerr::Error err = internal::CheckElementName(v.Start()->name, {kNamespace, "filter"}))
    return commerr::Unexpected(Bad(err));
  xmlFilter f;
  auto test = ReadTest(v);
  if (!test) return commerr::Unexpected(test.error());
  f.Test = *test;
  commerr::Error err = Children(v, [&](const std::string& local, const RawXMLValue& c) {
    if (local != "prop-filter") return commerr::Error();
    auto pf = ReadPropFilter(c);
    if (!pf) return pf.error();
    f.Props.push_back(std::move(*pf));
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return f;
}

commerr::Result<PropFilter> decodePropFilter(const xmlPropFilter& f) {
  if (f.IsNotDefined && (!f.TextMatches.empty() || !f.Params.empty()))
    return commerr::Unexpected(
        commerr::New("carddav: failed to parse prop-filter: if is-not-defined is provided, "
                     "text-match or param-filter can't be provided"));
  PropFilter out;
  out.Name = f.Name;
  out.Test = f.Test;
  out.IsNotDefined = f.IsNotDefined;
  for (const xmlTextMatch& tm : f.TextMatches) out.TextMatches.push_back(Decoded(tm));
  for (const xmlParamFilter& p : f.Params) {
    auto decoded = decodeParamFilter(p);
    if (!decoded) return commerr::Unexpected(decoded.error());
    out.Params.push_back(std::move(*decoded));
  }
  return out;
}

commerr::Result<ParamFilter> decodeParamFilter(const xmlParamFilter& f) {
  if (f.IsNotDefined && f.TextMatch)
    return commerr::Unexpected(
        commerr::New("carddav: failed to parse param-filter: if is-not-defined is provided, "
                     "text-match can't be provided"));
  ParamFilter out;
  out.Name = f.Name;
  out.IsNotDefined = f.IsNotDefined;
  if (f.TextMatch) out.TextMatch = Decoded(*f.TextMatch);
  return out;
}

}  // namespace webdav::carddav
