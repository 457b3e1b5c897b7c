// The stored form of a calendar: jCal (RFC 7265). Names go in lower case, the VALUE
// parameter becomes the type, and values of known types take their JSON forms; a value of
// a type this code does not know is kept as its text, so every calendar that passes Check
// comes back from FromJCal as the same calendar.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "libs/helpers/utf8/utf8.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/ical/text.h"

namespace webdav::ical {

namespace {

using json = nlohmann::ordered_json;

// "20240309" -> "2024-03-09"; "20240309T070503Z" -> "2024-03-09T07:05:03Z".
std::string JDate(std::string_view v) {
  // Slices fixed positions without checking lengths, so it relies on a well-formed DATE, as ToJCal
  // takes calendars that pass Check.
  return fmt::format("{}-{}-{}", v.substr(0, 4), v.substr(4, 2), v.substr(6, 2));
}
std::string JTime(std::string_view v) {
  // Everything after the sixth digit is kept, so a trailing "Z" survives: "070503Z" ->
  // "07:05:03Z".
  return fmt::format("{}:{}:{}{}", v.substr(0, 2), v.substr(2, 2), v.substr(4, 2), v.substr(6));
}
std::string JDateTime(std::string_view v) {
  // Skips the "T" at position 8: "20240309T070503Z" splits into "20240309" and "070503Z".
  return JDate(v.substr(0, 8)) + "T" + JTime(v.substr(9));
}
std::string JOffset(std::string_view v) {
  // "+0300" -> "+03:00"; a seven-character offset with seconds, "+030015", -> "+03:00:15".
  std::string out = fmt::format("{}{}:{}", v.substr(0, 3), "", v.substr(3, 2));
  if (v.size() == 7) out += ":" + std::string(v.substr(5, 2));
  return out;
}

// The inverse of the forms above: the separators dropped.
std::string Plain(std::string_view v) {
  // "2024-03-09T07:05:03Z" -> "20240309T070503Z"; used for DATE, DATE-TIME, TIME, period starts
  // and UNTIL.
  std::string out;
  for (char c : v)
    if (c != '-' && c != ':') out += c;
  return out;
}
std::string PlainOffset(std::string_view v) {
  // The first character is kept before the separators are dropped, since Plain would also drop a
  // leading '-': "-05:00" -> "-0500".
  return v.empty() ? std::string() : v[0] + Plain(v.substr(1));
}

// A number of a checked value; the text itself when it is none.
json Number(std::string_view v, bool fraction) {
  // std::from_chars does not accept a leading '+', so it is removed first and "+5" stores as 5.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // The whole text must be consumed: "1.5" read as an integer, or "12abc", stays a JSON string
  // holding that text.
  if (!fraction) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) return json(n);
  } else {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc() && end == v.data() + v.size()) return json(d);
  }
  return json(std::string(v));
}

// Rule parts whose items are stored as JSON numbers; every other part except UNTIL stays text.
const char* kRecurNumbers[] = {"count",      "interval",  "bysecond", "byminute", "byhour",
                               "bymonthday", "byyearday", "byweekno", "bymonth",  "bysetpos"};

bool RecurNumber(std::string_view key) {
  for (const char* k : kRecurNumbers)
    if (key == k) return true;
  return false;
}

// "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=6" -> {"freq":"WEEKLY","byday":["MO","WE"],"count":6}. Keys go to
// lower case, a single item is unwrapped and several stay an array. The ordered JSON keeps the
// parts in their text order.
json JRecur(std::string_view v) {
  json o = json::object();
  for (std::string_view part : SplitUnescaped(v, ';')) {
    const size_t eq = part.find('=');
    const std::string key = helpers::utf8::AsciiLower(part.substr(0, eq));
    std::string_view val = part.substr(eq + 1);
    json items = json::array();
    for (std::string_view item : SplitUnescaped(val, ',')) {
      if (RecurNumber(key)) {
        items.push_back(Number(item, false));
      } else if (key == "until") {
        // UNTIL may be a DATE or a DATE-TIME, and each takes its own dashed form.
        items.push_back(ValidDate(item) ? JDate(item) : JDateTime(item));
      } else {
        items.push_back(std::string(item));
      }
    }
    o[key] = items.size() == 1 ? items[0] : items;
  }
  return o;
}

// Converts one item of a property value into its JSON form by type; the list is split before this
// is called. Types not listed here, including kUnknown, keep the raw text.
json JValue(std::string_view v, Type t) {
  switch (t) {
    case Type::kText:
    case Type::kTextList:
      // Escapes are undone: "HQ\, 5th floor" -> "HQ, 5th floor".
      return UnescapeText(v);
    case Type::kRequestStatus: {
      json a = json::array();
      // "2.0;Success" -> ["2.0","Success"], with each part unescaped.
      for (std::string_view part : SplitUnescaped(v, ';')) a.push_back(UnescapeText(part));
      return a;
    }
    case Type::kDate:
      return JDate(v);
    case Type::kDateTime:
      return JDateTime(v);
    case Type::kTime:
      return JTime(v);
    case Type::kPeriod: {
      // A period's start is a DATE-TIME, and its end is a DATE-TIME or a DURATION that stays as
      // written: "20250101T100000Z/PT1H" -> ["2025-01-01T10:00:00Z","PT1H"].
      const size_t slash = v.find('/');
      std::string_view end = v.substr(slash + 1);
      return json::array(
          {JDateTime(v.substr(0, slash)), ValidDateTime(end) ? JDateTime(end) : std::string(end)});
    }
    case Type::kRecur:
      return JRecur(v);
    case Type::kUtcOffset:
      return JOffset(v);
    case Type::kInteger:
      return Number(v, false);
    case Type::kFloat:
      return Number(v, true);
    case Type::kGeo: {
      auto parts = SplitUnescaped(v, ';');
      // "55.75;37.61" -> [55.75, 37.61].
      return json::array({Number(parts[0], true), Number(parts[1], true)});
    }
    case Type::kBoolean:
      // Compared case-insensitively, so "true" and "TRUE" both store as true; any other text
      // stores as false.
      return helpers::utf8::AsciiUpper(v) == "TRUE";
    default:
      return std::string(v);
  }
}

// Builds [name, params, type, value...]. VALUE leaves the parameters and becomes the type. A
// parameter with one value stores as a string, one with several as an array.
json JProperty(const Property& p) {
  json params = json::object();
  std::string valueType;
  for (const Param& param : p.Params) {
    if (param.Name == "VALUE") {
      // Only the first VALUE value is kept; Check refuses a property with more than one.
      valueType = param.Values.empty() ? "" : helpers::utf8::AsciiLower(param.Values.front());
      continue;
    }
    json v = param.Values.size() == 1 ? json(param.Values[0]) : json(param.Values);
    params[helpers::utf8::AsciiLower(param.Name)] = std::move(v);
  }
  // The type comes from TypeOf rather than from the VALUE text, so a known type stores under its
  // jCal name.
  const Type t = TypeOf(p);
  std::string typeName(JCalTypeName(t));
  // A type this code does not know keeps its own name.
  if (t == Type::kUnknown && !valueType.empty()) typeName = valueType;
  json out = json::array({helpers::utf8::AsciiLower(p.Name), std::move(params), typeName});
  // Each list item becomes its own element after the type, as the two EXDATE values of the first
  // fixture do.
  for (std::string_view item : SplitList(p.Value, t)) out.push_back(JValue(item, t));
  return out;
}

// [name, properties, children], built recursively with the component name in lower case.
json JComponent(const Component& c) {
  json props = json::array();
  for (const Property& p : c.Props) props.push_back(JProperty(p));
  json children = json::array();
  for (const Component& child : c.Children) children.push_back(JComponent(child));
  return json::array({helpers::utf8::AsciiLower(c.Name), std::move(props), std::move(children)});
}

// --- reading ------------------------------------------------------------------------------

commerr::Error Bad(std::string_view what) {
  // Every failure in reading the stored form starts with "ical: stored calendar: ".
  return commerr::New(fmt::format("ical: stored calendar: {}", what));
}

std::string NumberText(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // fmt's {} prints the shortest text that reads back as the same double, so 55.75 returns as
  // "55.75".
  return fmt::format("{}", v.get<double>());
}

// Reverses JRecur: keys are upper-cased, arrays joined with ',', UNTIL items stripped of
// separators and numbers printed by NumberText; an item of any other kind fails.
commerr::Result<std::string> TextOfRecur(const json& o) {
  if (!o.is_object()) return commerr::Unexpected(Bad("recur value is no object"));
  std::string out;
  auto add = [&](const std::string& key, const json& v) -> commerr::Error {
    if (!out.empty()) out += ';';
    out += helpers::utf8::AsciiUpper(key) + "=";
    const json items = v.is_array() ? v : json::array({v});
    bool first = true;
    for (const json& item : items) {
      if (!first) out += ',';
      first = false;
      if (item.is_number()) {
        out += NumberText(item);
      } else if (item.is_string()) {
        out += key == "until" ? Plain(item.get<std::string>()) : item.get<std::string>();
      } else {
        return Bad("recur part is neither text nor number");
      }
    }
    return {};
  };
  // RFC 5545 section 3.3.10: FREQ comes first, for the readers that predate it.
  if (o.contains("freq"))
    if (commerr::Error err = add("freq", o["freq"])) return commerr::Unexpected(err);
  // ordered_json keeps the stored key order, so apart from FREQ moving to the front the parts come
  // back in the order they were written.
  for (const auto& [key, v] : o.items()) {
    if (key == "freq") continue;
    if (commerr::Error err = add(key, v)) return commerr::Unexpected(err);
  }
  return out;
}

// Each type accepts only its own JSON form. A mismatch breaks out of the switch to the common
// wrong-form error, which names the type.
commerr::Result<std::string> TextOf(const json& v, Type t) {
  switch (t) {
    case Type::kText:
    case Type::kTextList:
      if (!v.is_string()) break;
      return EscapeText(v.get<std::string>());
    case Type::kRequestStatus: {
      if (!v.is_array()) break;
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return commerr::Unexpected(Bad("request status part is no text"));
        if (i) out += ';';
        out += EscapeText(v[i].get<std::string>());
      }
      return out;
    }
    case Type::kDate:
    case Type::kDateTime:
    case Type::kTime:
      if (!v.is_string()) break;
      return Plain(v.get<std::string>());
    case Type::kUtcOffset:
      if (!v.is_string()) break;
      return PlainOffset(v.get<std::string>());
    case Type::kPeriod:
      if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) break;
      // An end starting with 'P' is a DURATION and stays as is; any other end is a DATE-TIME and
      // loses its separators.
      return Plain(v[0].get<std::string>()) + "/" +
             (v[1].get<std::string>().starts_with('P') ? v[1].get<std::string>()
                                                       : Plain(v[1].get<std::string>()));
    case Type::kRecur:
      return TextOfRecur(v);
    case Type::kInteger:
    case Type::kFloat:
      if (!v.is_number()) break;
      return NumberText(v);
    case Type::kGeo:
      if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) break;
      return NumberText(v[0]) + ";" + NumberText(v[1]);
    case Type::kBoolean:
      if (!v.is_boolean()) break;
      return std::string(v.get<bool>() ? "TRUE" : "FALSE");
    default:
      // A value of an unknown type must be a string, as JValue stored it.
      if (!v.is_string()) break;
      return v.get<std::string>();
  }
  return commerr::Unexpected(
      Bad(fmt::format("value of type {} has the wrong form", JCalTypeName(t))));
}

// Needs a name, parameters, a type and at least one value. VALUE is put first, before the stored
// parameters, when the type is neither the name's default nor "unknown"; so a VALUE naming the
// default does not come back.
commerr::Result<Property> FromJProperty(const json& j) {
  if (!j.is_array() || j.size() < 4 || !j[0].is_string() || !j[1].is_object() || !j[2].is_string())
    return commerr::Unexpected(Bad("malformed property"));
  Property p;
  p.Name = helpers::utf8::AsciiUpper(j[0].get<std::string>());
  const std::string typeName = j[2].get<std::string>();
  std::optional<Type> named = TypeFromName(typeName);
  const Type def = DefaultType(p.Name);
  // The VALUE parameter goes back when the type is not the name's default.
  if (typeName != JCalTypeName(def) && typeName != "unknown")
    p.Params.push_back(Param{"VALUE", {helpers::utf8::AsciiUpper(typeName)}});
  for (const auto& [name, v] : j[1].items()) {
    Param param{helpers::utf8::AsciiUpper(name), {}};
    const json items = v.is_array() ? v : json::array({v});
    for (const json& item : items) {
      if (!item.is_string()) return commerr::Unexpected(Bad("parameter value is no text"));
      param.Values.push_back(item.get<std::string>());
    }
    p.Params.push_back(std::move(param));
  }
  // The reading type follows the parameters just restored, as TypeOf does for text.
  Type t = named ? TypeOf(p) : Type::kUnknown;
  for (size_t i = 3; i < j.size(); ++i) {
    auto text = TextOf(j[i], t);
    if (!text) return commerr::Unexpected(text.error());
    // Several value elements are joined with ',' back into one list value.
    if (i > 3) p.Value += ',';
    p.Value += *text;
  }
  return p;
}

commerr::Result<Component> FromJComponent(const json& j, int depth) {
  // FromJCal starts at depth 1, so at most kMaxDepth levels read back, the same limit Read keeps.
  if (depth > kMaxDepth) return commerr::Unexpected(Bad("components nested too deep"));
  if (!j.is_array() || j.size() != 3 || !j[0].is_string() || !j[1].is_array() || !j[2].is_array())
    return commerr::Unexpected(Bad("malformed component"));
  Component c;
  c.Name = helpers::utf8::AsciiUpper(j[0].get<std::string>());
  for (const json& p : j[1]) {
    auto prop = FromJProperty(p);
    if (!prop) return commerr::Unexpected(prop.error());
    c.Props.push_back(std::move(*prop));
  }
  for (const json& child : j[2]) {
    auto comp = FromJComponent(child, depth + 1);
    if (!comp) return commerr::Unexpected(comp.error());
    c.Children.push_back(std::move(*comp));
  }
  return c;
}

}  // namespace

std::string ToJCal(const Component& cal) {
  // Compact output without ASCII escaping; invalid UTF-8 in a string is replaced instead of making
  // dump throw.
  return JComponent(cal).dump(-1, ' ', false, json::error_handler_t::replace);
}

commerr::Result<Component> FromJCal(std::string_view text) {
  // Parsing without exceptions yields a discarded value on malformed JSON, which becomes the "not
  // JSON" error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return commerr::Unexpected(Bad("not JSON"));
  return FromJComponent(j, 1);
}

}  // namespace webdav::ical
