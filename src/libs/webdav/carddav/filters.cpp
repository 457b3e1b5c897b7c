// The filter of an address-book query (RFC 6352 section 10.5): read from its elements, then
// turned into the records the store gets. The store of this server answers every contact of
// a book whatever the filter; the filter is still read and checked, so that a client learns
// of a malformed one.
#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::carddav {

namespace {

using internal::Name;
using internal::RawXMLValue;

using internal::AttrValue;
using internal::ReadInto;

// Wraps the text as an error marked through internal::BadFilter; it is used for attribute values
// outside their allowed set.
commerr::Error Bad(std::string text) { return internal::BadFilter(commerr::New(std::move(text))); }

// The elements of this vocabulary, each in the CardDAV namespace.
template <class F>
commerr::Error Children(const RawXMLValue& v, F take) {
  // The array is static constexpr, so it is built once and shared by every call; FilterChildren
  // receives it along with the CardDAV namespace.
  static constexpr std::string_view kNames[] = {"prop-filter", "param-filter", "text-match"};
  return internal::FilterChildren(v, kNamespace, kNames, take);
}

// Without a test attribute the result is a default-constructed FilterTest; only "anyof" and
// "allof" are accepted, so test="any" fails with a BadFilter error that quotes the value.
commerr::Result<FilterTest> ReadTest(const RawXMLValue& v) {
  auto t = AttrValue(v, "test");
  if (!t) return FilterTest{};
  if (*t != "anyof" && *t != "allof")
    return commerr::Unexpected(
        Bad(fmt::format("carddav: invalid filter test value: {}", helpers::utf8::Quote(*t))));
  return *t;
}

// The text is the element's character data. negate-condition is read with the "carddav" prefix for
// messages, and a missing match-type keeps the default of xmlTextMatch.
commerr::Result<xmlTextMatch> ReadTextMatch(const RawXMLValue& v) {
  xmlTextMatch tm;
  tm.Text = internal::CharDataOf(v);
  if (commerr::Error err = internal::ReadNegateCondition(v, "carddav", tm.NegateCondition))
    return commerr::Unexpected(err);
  if (auto mt = AttrValue(v, "match-type")) {
    if (*mt != "equals" && *mt != "contains" && *mt != "starts-with" && *mt != "ends-with")
      return commerr::Unexpected(
          Bad(fmt::format("carddav: invalid match type value: {}", helpers::utf8::Quote(*mt))));
    tm.MatchType = *mt;
  }
  return tm;
}

// A missing name attribute yields an empty name. A param-filter holds at most one text-match; a
// clash with is-not-defined is left for decodeParamFilter to reject.
commerr::Result<xmlParamFilter> ReadParamFilter(const RawXMLValue& v) {
  xmlParamFilter pf;
  pf.Name = AttrValue(v, "name").value_or("");
  commerr::Error err = Children(v, [&](std::string_view local, const RawXMLValue& c) {
    // After the flag is set, control reaches the final empty-error return, since the local name
    // cannot also be text-match.
    if (local == "is-not-defined") pf.IsNotDefined = true;
    if (local == "text-match") return ReadInto(pf.TextMatch, ReadTextMatch, c);
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return pf;
}

// The test attribute is read before any child, so a bad test value fails before the children are
// read. Text matches and param filters are kept in document order.
commerr::Result<xmlPropFilter> ReadPropFilter(const RawXMLValue& v) {
  xmlPropFilter pf;
  pf.Name = AttrValue(v, "name").value_or("");
  auto test = ReadTest(v);
  if (!test) return commerr::Unexpected(test.error());
  pf.Test = *test;
  commerr::Error err = Children(v, [&](std::string_view local, const RawXMLValue& c) {
    if (local == "is-not-defined") pf.IsNotDefined = true;
    if (local == "text-match") return ReadInto(pf.TextMatches, ReadTextMatch, c);
    if (local == "param-filter") return ReadInto(pf.Params, ReadParamFilter, c);
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return pf;
}

// Copies the three fields positionally into TextMatch: Text, NegateCondition, MatchType.
TextMatch Decoded(const xmlTextMatch& tm) { return {tm.Text, tm.NegateCondition, tm.MatchType}; }

}  // namespace

// The root must be the CardDAV filter element, and a wrong name is wrapped as BadFilter. Only
// prop-filter children are collected, in document order.
commerr::Result<xmlFilter> readFilter(const RawXMLValue& v) {
  if (commerr::Error err = internal::CheckElementName(v.Start()->name, {kNamespace, "filter"}))
    return commerr::Unexpected(internal::BadFilter(err));
  xmlFilter f;
  auto test = ReadTest(v);
  if (!test) return commerr::Unexpected(test.error());
  f.Test = *test;
  commerr::Error err = Children(v, [&](std::string_view local, const RawXMLValue& c) {
    if (local == "prop-filter") return ReadInto(f.Props, ReadPropFilter, c);
    return commerr::Error();
  });
  if (err) return commerr::Unexpected(err);
  return f;
}

// is-not-defined excludes any text-match or param-filter. This error is not marked BadFilter; the
// query handler turns it into status 400. Param filters are decoded in order, and the first
// failure stops the decoding.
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

// Rejects is-not-defined together with a text-match, and otherwise copies the name, the flag and
// the optional decoded match.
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
