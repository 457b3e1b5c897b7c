// The filter of a calendar query (RFC 4791 section 9.7): read from its elements, turned into
// the records the store gets, and applied to each calendar the store offers. The store
// applies the time ranges of events on the start and end it keeps; the rest, the time
// ranges of to-dos among it, is applied here.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/caldav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::caldav {

namespace {

using internal::Name;
using internal::RawXMLValue;

using internal::AttrValue;
using internal::BadFilter;
using internal::ReadInto;

// The elements of this vocabulary, each in the CalDAV namespace.
template <class F>
commerr::Error Children(const RawXMLValue& v, F take) {
  static constexpr std::string_view kNames[] = {"comp-filter", "prop-filter", "param-filter",
                                                "text-match", "time-range"};
  return internal::FilterChildren(v, kNamespace, kNames, take);
}

// The basic UTC form of RFC 5545: "20060102T150405Z".
commerr::Result<std::chrono::system_clock::time_point> ParseUTC(const std::string& s) {
  using namespace std::chrono;
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() == 16 && s[8] == 'T' && s[15] == 'Z') {
    const int y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(9, 2),
              mi = digits(11, 2), se = digits(13, 2);
    const year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
    if (y >= 0 && ymd.ok() && h >= 0 && h < 24 && mi >= 0 && mi < 60 && se >= 0 && se < 60)
      return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  }
  return commerr::Unexpected(commerr::New(fmt::format(
      "parsing time {} as \"20060102T150405Z\": cannot parse", helpers::utf8::Quote(s))));
}

commerr::Result<xmlTimeRange> ReadTimeRange(const RawXMLValue& v) {
  xmlTimeRange tr;
  for (auto [attr, field] : {std::pair{"start", &tr.Start}, std::pair{"end", &tr.End}}) {
    auto text = AttrValue(v, attr);
    if (!text) continue;
    auto t = ParseUTC(*text);
    if (!t) return commerr::Unexpected(BadFilter(t.error()));
    *field = *t;
  }
  return tr;
}

commerr::Result<xmlTextMatch> ReadTextMatch(const RawXMLValue& v) {
  xmlTextMatch tm{internal::CharDataOf(v), false};
  if (commerr::Error err = internal::ReadNegateCondition(v, "caldav", tm.NegateCondition))
    return commerr::Unexpected(err);
  return tm;
}

commerr::Result<xmlParamFilter> ReadParamFilter(const RawXMLValue& v) {
  xmlParamFilter f{AttrValue(v, "name").value_or(""), false, {}};
  commerr::Error err = Children(v, [&](std::string_view n, const RawXMLValue& c) -> commerr::Error {
    if (n == "is-not-defined") f.IsNotDefined = true;
    if (n == "text-match") return ReadInto(f.TextMatch, ReadTextMatch, c);
    return {};
  });
  if (err) return commerr::Unexpected(err);
  return f;
}

commerr::Result<xmlPropFilter> ReadPropFilter(const RawXMLValue& v) {
  xmlPropFilter f;
  f.Name = AttrValue(v, "name").value_or("");
  commerr::Error err = Children(v, [&](std::string_view n, const RawXMLValue& c) -> commerr::Error {
    if (n == "is-not-defined") f.IsNotDefined = true;
    if (n == "time-range") return ReadInto(f.TimeRange, ReadTimeRange, c);
    if (n == "text-match") return ReadInto(f.TextMatch, ReadTextMatch, c);
    if (n == "param-filter") return ReadInto(f.ParamFilter, ReadParamFilter, c);
    return {};
  });
  if (err) return commerr::Unexpected(err);
  return f;
}

}  // namespace

commerr::Result<xmlCompFilter> readCompFilter(const RawXMLValue& v) {
  xmlCompFilter f;
  f.Name = AttrValue(v, "name").value_or("");
  commerr::Error err = Children(v, [&](std::string_view n, const RawXMLValue& c) -> commerr::Error {
    if (n == "is-not-defined") f.IsNotDefined = true;
    if (n == "time-range") return ReadInto(f.TimeRange, ReadTimeRange, c);
    if (n == "prop-filter") return ReadInto(f.PropFilters, ReadPropFilter, c);
    if (n == "comp-filter") return ReadInto(f.CompFilters, readCompFilter, c);
    return {};
  });
  if (err) return commerr::Unexpected(err);
  return f;
}

commerr::Result<CompFilter> decodeCompFilter(const xmlCompFilter& f) {
  CompFilter out;
  out.Name = f.Name;
  if (f.IsNotDefined) {
    if (f.TimeRange || !f.PropFilters.empty() || !f.CompFilters.empty())
      return commerr::Unexpected(commerr::New(
          "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, "
          "prop-filter, or comp-filter can't be provided"));
    out.IsNotDefined = true;
  }
  if (f.TimeRange) {
    out.Start = f.TimeRange->Start;
    out.End = f.TimeRange->End;
  }
  for (const auto& p : f.PropFilters) {
    auto pf = decodePropFilter(p);
    if (!pf) return commerr::Unexpected(pf.error());
    out.Props.push_back(std::move(*pf));
  }
  for (const auto& c : f.CompFilters) {
    auto cf = decodeCompFilter(c);
    if (!cf) return cf;
    out.Comps.push_back(std::move(*cf));
  }
  return out;
}

commerr::Result<PropFilter> decodePropFilter(const xmlPropFilter& f) {
  PropFilter out;
  out.Name = f.Name;
  if (f.IsNotDefined) {
    if (f.TextMatch || f.TimeRange || !f.ParamFilter.empty())
      return commerr::Unexpected(commerr::New(
          "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, "
          "time-range, or param-filter can't be provided"));
    out.IsNotDefined = true;
  }
  if (f.TextMatch) out.TextMatch = TextMatch{f.TextMatch->Text, f.TextMatch->NegateCondition};
  if (f.TimeRange) {
    out.Start = f.TimeRange->Start;
    out.End = f.TimeRange->End;
  }
  for (const auto& p : f.ParamFilter) {
    auto pf = decodeParamFilter(p);
    if (!pf) return commerr::Unexpected(pf.error());
    out.ParamFilter.push_back(std::move(*pf));
  }
  return out;
}

commerr::Result<ParamFilter> decodeParamFilter(const xmlParamFilter& f) {
  ParamFilter out;
  out.Name = f.Name;
  if (f.IsNotDefined) {
    if (f.TextMatch)
      return commerr::Unexpected(
          commerr::New("caldav: failed to parse param-filter: if is-not-defined is provided, "
                       "text-match can't be provided"));
    out.IsNotDefined = true;
  }
  if (f.TextMatch) out.TextMatch = TextMatch{f.TextMatch->Text, f.TextMatch->NegateCondition};
  return out;
}

namespace {

// RFC 4791 section 9.7.5 with the default collation, i;ascii-casemap: a substring match
// with ASCII letters folded.
bool TextMatches(const TextMatch& m, std::string_view value) {
  auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
  const auto found = std::search(value.begin(), value.end(), m.Text.begin(), m.Text.end(),
                                 [&](char a, char b) { return fold(a) == fold(b); });
  return (found != value.end() || m.Text.empty()) != m.NegateCondition;
}

bool ParamMatches(const ParamFilter& f, const ical::Property& p) {
  const ical::Param* param = p.GetParam(f.Name);
  if (f.IsNotDefined) return !param;
  if (!param) return false;
  if (!f.TextMatch) return true;
  return std::any_of(param->Values.begin(), param->Values.end(),
                     [&](const std::string& v) { return TextMatches(*f.TextMatch, v); });
}

bool PropMatches(const PropFilter& f, const ical::Component& comp) {
  bool any = false;
  for (const ical::Property& p : comp.Props) {
    if (p.Name != f.Name) continue;
    any = true;
    if (f.IsNotDefined) return false;
    if (f.TextMatch && !TextMatches(*f.TextMatch, p.Value)) continue;
    if (std::all_of(f.ParamFilter.begin(), f.ParamFilter.end(),
                    [&](const ParamFilter& pf) { return ParamMatches(pf, p); }))
      return true;
  }
  return f.IsNotDefined && !any;
}

using TP = std::chrono::system_clock::time_point;

// The instant a property of comp names, into at (left empty when comp has none); false when
// its value does not read.
bool TimeOf(const ical::Component& comp, std::string_view name, std::optional<TP>& at) {
  const ical::Property* p = comp.Prop(name);
  if (!p) return true;
  auto t = ical::convertToTime(*p);
  if (!t) return false;
  at = t->At;
  return true;
}

// RFC 4791 section 9.9: whether a to-do overlaps the filter's time range, judged on its
// DTSTART, DURATION, DUE, COMPLETED and CREATED. A to-do that repeats (it is not expanded),
// or whose times do not read, may lie anywhere and passes.
bool TodoInRange(const CompFilter& f, const ical::Component& todo) {
  if (f.Start == TP{} && f.End == TP{}) return true;
  if (todo.Prop("RRULE") || todo.Prop("RDATE")) return true;
  std::optional<TP> dtstart, due, completed, created;
  if (!TimeOf(todo, "DTSTART", dtstart) || !TimeOf(todo, "DUE", due) ||
      !TimeOf(todo, "COMPLETED", completed) || !TimeOf(todo, "CREATED", created))
    return true;
  std::optional<TP> stop;  // DTSTART + DURATION
  if (const ical::Property* d = todo.Prop("DURATION"); d && dtstart) {
    auto length = ical::ParseDuration(d->Value);
    if (!length || !(stop = ical::AddDuration(*dtstart, *length))) return true;
  }
  // A side of the range not given reaches as far as any time.
  const TP start = f.Start == TP{} ? TP::min() : f.Start;
  const TP end = f.End == TP{} ? TP::max() : f.End;
  if (stop) return start <= *stop && (end > *dtstart || end >= *stop);
  if (dtstart && due) return (start < *due || start <= *dtstart) && (end > *dtstart || end >= *due);
  if (dtstart) return start <= *dtstart && end > *dtstart;
  if (due) return start < *due && end >= *due;
  if (completed && created)
    return (start <= *created || start <= *completed) && (end >= *created || end >= *completed);
  if (completed) return start <= *completed && end >= *completed;
  if (created) return end > *created;
  return true;
}

// Whether comp, already known to carry the filter's name, passes its time range (to-dos
// only: the store applies those of events on the times it keeps) and its property and
// nested component filters.
bool CompMatches(const CompFilter& f, const ical::Component& comp) {
  if (comp.Name == "VTODO" && !TodoInRange(f, comp)) return false;
  for (const PropFilter& pf : f.Props)
    if (!PropMatches(pf, comp)) return false;
  for (const CompFilter& cf : f.Comps) {
    const bool found =
        std::any_of(comp.Children.begin(), comp.Children.end(), [&](const ical::Component& ch) {
          return ch.Name == cf.Name && (cf.IsNotDefined || CompMatches(cf, ch));
        });
    if (found == cf.IsNotDefined) return false;
  }
  return true;
}

}  // namespace

bool matchCalendar(const CompFilter& f, const ical::Component& cal) {
  if (f.Name.empty()) return true;
  if (f.IsNotDefined) return cal.Name != f.Name;
  return cal.Name == f.Name && CompMatches(f, cal);
}

}  // namespace webdav::caldav
