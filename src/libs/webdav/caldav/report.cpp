// REPORT (RFC 4791 section 7): calendar-query and calendar-multiget, and the calendar-data
// request inside them.
#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/caldav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::caldav {

namespace {

using internal::Name;
using internal::RawXMLValue;

// Wraps a message as an HTTP 400 error, the answer for faults in the client's REPORT body.
commerr::Error Bad(std::string text) {
  return internal::MakeHTTPError(400, commerr::New(std::move(text)));
}

// Matches on the local name only, in any namespace; a value with no start element is never a
// match. Callers that care about the namespace check it afterwards.
bool IsLocal(const RawXMLValue& v, std::string_view local) {
  const auto* s = v.Start();
  return s && s->name.Local == local;
}

// Decodes one comp element of a calendar-data request. allprop and allcomp are matched by local
// name in any namespace, while prop and comp must be in the CalDAV namespace. Nested comps are
// decoded recursively, and the first one that fails ends the whole decode. Example:
// <comp><allprop/><comp/><comp/></comp> gives AllProps true, AllComps false and two entries in
// Comps.
commerr::Result<CalendarCompRequest> decodeComp(const RawXMLValue& comp) {
  CalendarCompRequest out;
  bool allprop = false, allcomp = false;
  std::vector<const RawXMLValue*> props, comps;
  for (const RawXMLValue& c : comp.children) {
    if (IsLocal(c, "allprop")) allprop = true;
    if (IsLocal(c, "allcomp")) allcomp = true;
    if (internal::IsElement(c, kNamespace, "prop")) props.push_back(&c);
    if (internal::IsElement(c, kNamespace, "comp")) comps.push_back(&c);
  }
  // Giving both forms of the same choice is the client's fault, so it is a 400 before anything is
  // collected.
  if (allprop && !props.empty())
    return commerr::Unexpected(
        Bad("caldav: only one of allprop or prop can be specified in calendar-data"));
  if (allcomp && !comps.empty())
    return commerr::Unexpected(
        Bad("caldav: only one of allcomp or comp can be specified in calendar-data"));
  out.AllProps = allprop;
  out.AllComps = allcomp;
  for (const RawXMLValue* p : props) {
    // Only an unqualified "name" attribute counts, so a prop element without one adds no name.
    for (const auto& a : p->Start()->attrs)
      if (a.name.Space.empty() && a.name.Local == "name") out.Props.push_back(a.value);
  }
  for (const RawXMLValue* c : comps) {
    auto sub = decodeComp(*c);
    if (!sub) return sub;
    out.Comps.push_back(std::move(*sub));
  }
  return out;
}

// Answers a calendar-query. It gathers the requested properties and the comp-filter, decodes the
// filter, and asks the store for candidates. It then either writes them all or reads each one's
// data to finish the filtering.
commerr::Error handleQuery(const ctx::Context& c, const caldav::Backend* store,
                           const std::string& prefix, const http::Request& r, http::Response& w,
                           const RawXMLValue& root) {
  internal::PropFind props;
  std::optional<xmlCompFilter> filter;
  for (const RawXMLValue& child : root.children) {
    // Every child of the root goes through ReadPropPart, and its error becomes a 400.
    if (commerr::Error err = internal::ReadPropPart(child, props))
      return internal::MakeHTTPError(400, err);
    // The filter is found by local name and then rejected if its namespace is not CalDAV. A DAV:
    // filter is therefore a 400 rather than being silently ignored.
    if (!IsLocal(child, "filter")) continue;
    if (commerr::Error err =
            internal::CheckElementName(child.Start()->name, {kNamespace, "filter"}))
      return internal::MakeHTTPError(400, err);
    for (const RawXMLValue& f : child.children) {
      if (!IsLocal(f, "comp-filter")) continue;
      if (commerr::Error err =
              internal::CheckElementName(f.Start()->name, {kNamespace, "comp-filter"}))
        return internal::MakeHTTPError(400, err);
      auto read = readCompFilter(f);
      if (!read) return read.error();
      // When several comp-filters are given, the last one read replaces the earlier ones.
      filter = std::move(*read);
    }
  }
  CalendarQuery query;
  // A combination the filter may not hold is the client's own input, as any other fault of
  // the filter.
  auto decoded = decodeCompFilter(filter ? *filter : xmlCompFilter{});
  if (!decoded) return internal::MakeHTTPError(400, decoded.error());
  query.CompFilter = std::move(*decoded);
  // Set only when calendar-data is among the requested properties. It decides whether data is kept
  // in the answer and whether a full read is needed.
  bool withData = false;
  if (props.Prop) {
    if (const RawXMLValue* cd = props.Prop->Get(calendarDataName)) {
      auto req = decodeCalendarDataReq(*cd);
      if (!req) return req.error();
      query.CompRequest = std::move(*req);
      withData = true;
    }
  }
  // The store answers the candidates, its time ranges applied; the rest of the filter needs
  // each calendar's data, read only when there is more to apply or the data is asked for.
  auto objects = store->QueryCalendarObjects(c, r.path, query);
  if (!objects) return objects.error();
  backend adapter(store, prefix);
  auto respond = [&](const CalendarObject& obj) {
    return adapter.propFindCalendarObject(c, props, obj);
  };
  internal::MultiStatusWriter out(c, w);
  const CompFilter& f = query.CompFilter;
  // True when the filter names VCALENDAR (or nothing) and has no is-not-defined, prop-filters or
  // sub comp-filters. Example: <comp-filter name="VCALENDAR"/> with only getetag requested writes
  // the store's list directly. Adding a VEVENT comp-filter makes Comps non-empty and forces the
  // per-object read.
  const bool wholeCalendars = (f.Name.empty() || f.Name == "VCALENDAR") && !f.IsNotDefined &&
                              f.Props.empty() && f.Comps.empty();
  if (!withData && wholeCalendars) return out.Finish(internal::WriteAll(out, *objects, respond));
  // One removed since the listing is no longer part of the answer.
  return out.Finish(internal::AnswerInOrder<CalendarObject>(
      out, internal::TakePaths(*objects),
      [&](const std::vector<std::string>& paths, const Backend::EachCalendarObject& each) {
        return store->GetCalendarObjects(c, paths, query.CompRequest, each);
      },
      [](const std::string&) { return std::optional<std::string>(); },
      [&](CalendarObject& obj) {
        if (!obj.Data || !matchCalendar(f, *obj.Data)) return false;
        if (!withData) obj.Data = nullptr;
        return true;
      },
      respond));
}

// Answers a calendar-multiget. ReadMultiget's errors are returned as they stand, and every href is
// answered in request order with no filtering.
commerr::Error handleMultiget(const ctx::Context& c, const caldav::Backend* store,
                              const std::string& prefix, http::Response& w,
                              const RawXMLValue& root) {
  internal::PropFind props;
  std::vector<internal::Href> hrefs;
  if (commerr::Error err = internal::ReadMultiget(root, props, hrefs)) return err;
  CalendarCompRequest data;
  if (props.Prop) {
    const RawXMLValue* cd = props.Prop->Get(calendarDataName);
    // If prop is given without calendar-data, an empty calendar-data element is decoded instead,
    // which asks for all properties and components. Without any prop element, data keeps its
    // defaults.
    auto decoded = decodeCalendarDataReq(cd ? *cd : internal::NewRawXMLElement(calendarDataName));
    if (!decoded) return decoded.error();
    data = std::move(*decoded);
  }
  std::vector<std::string> paths;
  paths.reserve(hrefs.size());
  for (const internal::Href& href : hrefs) paths.push_back(href.Path);
  backend adapter(store, prefix);
  internal::MultiStatusWriter out(c, w);
  return out.Finish(internal::AnswerInOrder<CalendarObject>(
      out, paths,
      [&](const std::vector<std::string>& some, const Backend::EachCalendarObject& each) {
        return store->GetCalendarObjects(c, some, data, each);
      },
      [](const std::string& path) { return std::optional<std::string>(path); },
      [](const CalendarObject&) { return true; },
      [&](const CalendarObject& obj) { return adapter.propFindCalendarObject(c, props, obj); }));
}

}  // namespace

// The first CalDAV comp child decides the request, and any later comp children are ignored. With
// no comp child at all, every property and component is asked for.
commerr::Result<CalendarCompRequest> decodeCalendarDataReq(const RawXMLValue& calData) {
  for (const RawXMLValue& c : calData.children)
    if (internal::IsElement(c, kNamespace, "comp")) return decodeComp(c);
  CalendarCompRequest all;
  all.AllProps = true;
  all.AllComps = true;
  return all;
}

commerr::Error handleReport(const ctx::Context& c, const caldav::Backend* store,
                            const std::string& prefix, const http::Request& r, http::Response& w) {
  RawXMLValue root;
  if (commerr::Error err = internal::DecodeXMLRootRequest(r, root)) return err;
  const Name& name = root.Start()->name;
  // The Depth header is not read: a query answers for the calendar at the request path.
  if (name == Name{kNamespace, "calendar-query"}) return handleQuery(c, store, prefix, r, w, root);
  if (name == Name{kNamespace, "calendar-multiget"})
    return handleMultiget(c, store, prefix, w, root);
  // Any other root is a 400 naming both parts quoted, e.g. DAV: sync-collection.
  return Bad(fmt::format("caldav: unsupported REPORT root {} {}", helpers::utf8::Quote(name.Space),
                         helpers::utf8::Quote(name.Local)));
}

}  // namespace webdav::caldav
