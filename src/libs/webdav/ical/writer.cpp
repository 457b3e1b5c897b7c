// The model's accessors, the checks made before a calendar is written or stored, and the
// iCalendar text writer.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/ical/text.h"

namespace webdav::ical {

// Names are compared exactly and case-sensitively, and the first match wins.
const Param* Property::GetParam(std::string_view name) const {
  for (const Param& p : Params)
    if (p.Name == name) return &p;
  return nullptr;
}

std::string Property::ParamValue(std::string_view name) const {
  const Param* p = GetParam(name);
  // A missing parameter, one with no values and one whose first value is empty all give an empty
  // string; callers such as TypeOf treat these the same.
  return p && !p->Values.empty() ? p->Values.front() : std::string();
}

// Replaces the values of the first parameter with this name, keeping its place, or appends a new
// one at the end.
void Property::SetParam(std::string_view name, std::vector<std::string> values) {
  for (Param& p : Params) {
    if (p.Name == name) {
      p.Values = std::move(values);
      return;
    }
  }
  Params.push_back(Param{std::string(name), std::move(values)});
}

void Property::DelParam(std::string_view name) {
  // Removes every parameter with this name, not only the first.
  std::erase_if(Params, [&](const Param& p) { return p.Name == name; });
}

const Property* Component::Prop(std::string_view name) const {
  for (const Property& p : Props)
    if (p.Name == name) return &p;
  return nullptr;
}

Property* Component::Prop(std::string_view name) {
  for (Property& p : Props)
    if (p.Name == name) return &p;
  return nullptr;
}

const Component* Component::Child(std::string_view name) const {
  for (const Component& c : Children)
    if (c.Name == name) return &c;
  return nullptr;
}

Component* Component::Child(std::string_view name) {
  for (Component& c : Children)
    if (c.Name == name) return &c;
  return nullptr;
}

namespace {

// The properties each kind of component must hold (RFC 5545 section 3.6).
std::vector<std::string_view> Required(std::string_view comp) {
  // Only the component names listed here have required properties; any other name, including X-
  // components, requires none.
  if (comp == "VCALENDAR") return {"PRODID", "VERSION"};
  if (comp == "VEVENT") return {"UID", "DTSTAMP", "DTSTART"};
  if (comp == "VTODO" || comp == "VJOURNAL" || comp == "VFREEBUSY") return {"UID", "DTSTAMP"};
  if (comp == "VALARM") return {"ACTION", "TRIGGER"};
  if (comp == "VTIMEZONE") return {"TZID"};
  if (comp == "STANDARD" || comp == "DAYLIGHT") return {"DTSTART", "TZOFFSETFROM", "TZOFFSETTO"};
  return {};
}

bool WritableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool ValidName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), WritableNameChar);
}

// Tabs are allowed, but other control bytes and DEL are not. A double quote is refused only when
// dquote is false.
bool PlainText(std::string_view s, bool dquote) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F || (!dquote && c == '"')) return false;
  return ValidUTF8(s);
}

commerr::Error CheckProperty(const Component& comp, const Property& p) {
  auto fail = [&](std::string_view what) {
    return commerr::New(fmt::format("ical: {} of {}: {}", p.Name, comp.Name, what));
  };
  if (!ValidName(p.Name))
    return commerr::New(fmt::format("ical: bad property name in {}", comp.Name));
  // One value type: the stored form keeps one, and a second would change what it holds.
  bool typed = false;
  for (const Param& param : p.Params) {
    // Parameter values may not hold a double quote, because WriteProperty wraps a value holding
    // ':', ';' or ',' in quotes, and an inner quote would end it early.
    if (!ValidName(param.Name)) return fail("bad parameter name");
    if (param.Name == "VALUE") {
      if (typed || param.Values.size() != 1) return fail("more than one VALUE");
      typed = true;
    }
    for (const std::string& v : param.Values)
      if (!PlainText(v, false)) return fail(fmt::format("bad value of parameter {}", param.Name));
  }
  if (!PlainText(p.Value, true)) return fail("control character in the value");
  const Type t = TypeOf(p);
  // Each list item is checked alone, so one bad date in "EXDATE:20240101,2024X" fails the whole
  // property.
  for (std::string_view item : SplitList(p.Value, t))
    if (!ValidValue(item, t))
      return fail(
          fmt::format("malformed {} value {}", JCalTypeName(t), helpers::utf8::Quote(item)));
  return {};
}

commerr::Error CheckComponent(const Component& comp, int depth) {
  // Checks run in this order: depth, the name, the required properties, every property, then the
  // children depth-first. The first error found is returned.
  if (depth > kMaxDepth) return commerr::New("ical: components nested too deep");
  if (!ValidName(comp.Name)) return commerr::New("ical: bad component name");
  for (std::string_view req : Required(comp.Name))
    if (!comp.Prop(req)) return commerr::New(fmt::format("ical: {} without {}", comp.Name, req));
  for (const Property& p : comp.Props)
    if (commerr::Error err = CheckProperty(comp, p)) return err;
  for (const Component& child : comp.Children)
    if (commerr::Error err = CheckComponent(child, depth + 1)) return err;
  return {};
}

// RFC 5545 section 3.1: lines of at most 75 octets, continued after CRLF and one blank;
// a UTF-8 character is never split.
void Folded(std::string& out, std::string_view line) {
  // The first physical line holds 75 octets; later lines hold 74, because the leading space of a
  // continuation counts toward the limit. For example, a 100-byte ASCII line is written as 75
  // bytes, then CRLF and a space, then 25 bytes, then CRLF.
  size_t room = 75;
  while (line.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    room = 74;
  }
  out.append(line);
  out += "\r\n";
}

void WriteProperty(std::string& out, const Property& p) {
  std::string line = p.Name;
  for (const Param& param : p.Params) {
    line += ';';
    line += param.Name;
    line += '=';
    for (size_t i = 0; i < param.Values.size(); ++i) {
      if (i) line += ',';
      const std::string& v = param.Values[i];
      // Values holding ':', ';' or ',' are quoted, because those characters would otherwise end
      // the value or the parameter. Multiple values are joined by ','.
      if (v.find_first_of(":;,") != std::string::npos) {
        line += '"' + v + '"';
      } else {
        line += v;
      }
    }
  }
  line += ':';
  // The value is written as stored, so text must already be escaped (see EscapeText).
  line += p.Value;
  Folded(out, line);
}

void WriteComponent(std::string& out, const Component& comp) {
  Folded(out, "BEGIN:" + comp.Name);
  std::vector<const Property*> props;
  props.reserve(comp.Props.size());
  for (const Property& p : comp.Props) props.push_back(&p);
  // Pointers are sorted, so the component is not changed. A stable sort by name makes the output
  // order fixed, while properties with the same name keep their relative order. Children are
  // written in their stored order.
  std::stable_sort(props.begin(), props.end(),
                   [](const Property* a, const Property* b) { return a->Name < b->Name; });
  for (const Property* p : props) WriteProperty(out, *p);
  for (const Component& child : comp.Children) WriteComponent(out, child);
  Folded(out, "END:" + comp.Name);
}

}  // namespace

commerr::Error Check(const Component& cal) {
  if (cal.Name != "VCALENDAR") return commerr::New("ical: the top component is not VCALENDAR");
  // Depth starts at 1 for the VCALENDAR itself.
  return CheckComponent(cal, 1);
}

commerr::Result<std::string> Write(const Component& cal) {
  // Nothing is written unless the whole calendar passes Check.
  if (commerr::Error err = Check(cal)) return commerr::Unexpected(err);
  std::string out;
  WriteComponent(out, cal);
  return out;
}

}  // namespace webdav::ical
