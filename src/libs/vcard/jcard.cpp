// The stored form of a card: jCard (RFC 7095). Property and parameter names go in lower
// case, the group becomes the "group" parameter and VALUE the type. Texts are stored with
// their escapes undone: the components of N, ADR and ORG as an array (a component holding
// several values as an inner array), CATEGORIES and NICKNAME as one value per item; values
// of other types (uri, dates) are kept as written.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/helpers/utf8/utf8.h"
#include "libs/vcard/vcard.h"

namespace vcard {

namespace {

using json = nlohmann::ordered_json;

// Property names are compared in upper case. FromJCard stores a VALUE parameter only when the type
// differs from this default.
std::string DefaultType(const std::string& name) {
  static const char* const kUri[] = {"PHOTO",  "LOGO",    "SOUND",  "URL",   "SOURCE",
                                     "KEY",    "IMPP",    "MEMBER", "FBURL", "CALADRURI",
                                     "CALURI", "RELATED", "GEO"};
  for (const char* u : kUri)
    if (name == u) return "uri";
  if (name == "BDAY" || name == "ANNIVERSARY") return "date-and-or-time";
  if (name == "REV") return "timestamp";
  return "text";
}

// Both are consulted only when the type is text.
bool Structured(const std::string& name) { return name == "N" || name == "ADR" || name == "ORG"; }
bool Listed(const std::string& name) { return name == "CATEGORIES" || name == "NICKNAME"; }

// Splits at sep where it is not escaped by a backslash (escapes left in place).
std::vector<std::string_view> SplitUnescaped(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash skips the next character, so an escaped separator or an escaped backslash never
    // splits. For example, splitting a\,b,c at ',' gives a\,b and c. An empty input still gives
    // one empty piece.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Only the first VALUE value is used, in lower case; a VALUE with no values falls back to the
// default.
std::string TypeOf(const std::string& name, const Field& f) {
  auto v = f.Params.find("VALUE");
  if (v != f.Params.end() && !v->second.empty())
    return helpers::utf8::AsciiLower(v->second.front());
  return DefaultType(name);
}

// A single item stays a plain string and several become an array; Main St,Apt 2 gives ["Main
// St","Apt 2"].
json Component(std::string_view c) {
  auto items = SplitUnescaped(c, ',');
  if (items.size() == 1) return UnescapeText(c);
  json arr = json::array();
  for (auto item : items) arr.push_back(UnescapeText(item));
  return arr;
}

commerr::Error Bad(std::string_view what) {
  return commerr::New(fmt::format("vcard: bad jCard: {}", what));
}

// This undoes Component: array items are escaped and joined with commas, and any other JSON kind
// is refused.
commerr::Result<std::string> ComponentText(const json& c) {
  if (c.is_string()) return EscapeText(c.get<std::string>());
  if (!c.is_array()) return commerr::Unexpected(Bad("component"));
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (!c[i].is_string()) return commerr::Unexpected(Bad("component"));
    if (i) out += ",";
    out += EscapeText(c[i].get<std::string>());
  }
  return out;
}

}  // namespace

commerr::Result<std::string> ToJCard(const Card& card) {
  json props = json::array();
  for (const auto& [name, fields] : card) {
    for (const Field& f : fields) {
      json params = json::object();
      // The group travels as a parameter, so a stored "group" parameter is skipped to keep it from
      // overwriting the group. VALUE is skipped because it becomes the type.
      if (!f.Group.empty()) params["group"] = f.Group;
      for (const auto& [pname, values] : f.Params) {
        if (pname == "VALUE") continue;
        const std::string key = helpers::utf8::AsciiLower(pname);
        if (key == "group") continue;
        // One value is stored as a string; zero or several values are stored as an array.
        if (values.size() == 1)
          params[key] = values.front();
        else
          params[key] = values;
      }
      const std::string type = TypeOf(name, f);
      json prop = json::array({helpers::utf8::AsciiLower(name), params, type});
      // Non-text values such as uri or dates are copied without unescaping.
      if (type != "text") {
        prop.push_back(f.Value);
      } else if (Structured(name)) {
        json comps = json::array();
        // N of Doe;John;;; gives five components: "Doe", "John", "", "", "".
        for (auto c : SplitUnescaped(f.Value, ';')) comps.push_back(Component(c));
        prop.push_back(comps);
      } else if (Listed(name)) {
        // Each list item becomes its own trailing element of the property array, after the type.
        for (auto item : SplitUnescaped(f.Value, ',')) prop.push_back(UnescapeText(item));
      } else {
        prop.push_back(UnescapeText(f.Value));
      }
      props.push_back(std::move(prop));
    }
  }
  // dump throws on text that is not UTF-8, which is returned as an error.
  try {
    return json::array({"vcard", std::move(props)}).dump();
  } catch (const json::exception& e) {
    return commerr::Unexpected(commerr::New(fmt::format("vcard: {}", e.what())));
  }
}

commerr::Result<Card> FromJCard(std::string_view text) {
  // With exceptions off, a parse failure gives a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return commerr::Unexpected(Bad("not JSON"));
  if (!doc.is_array() || doc.size() != 2 || doc[0] != "vcard" || !doc[1].is_array())
    return commerr::Unexpected(Bad("not a vcard array"));
  Card card;
  for (const json& prop : doc[1]) {
    // A property needs at least name, parameters, type and one value, as in
    // ["fn",{},"text","Ann"].
    if (!prop.is_array() || prop.size() < 4 || !prop[0].is_string() || !prop[1].is_object() ||
        !prop[2].is_string())
      return commerr::Unexpected(Bad("property"));
    // Names are upper-cased back to the Card's form, and parameter keys are upper-cased below.
    const std::string name = helpers::utf8::AsciiUpper(prop[0].get<std::string>());
    const std::string type = prop[2].get<std::string>();
    Field f;
    for (const auto& [key, value] : prop[1].items()) {
      std::vector<std::string> values;
      if (value.is_string()) {
        values.push_back(value.get<std::string>());
      } else if (value.is_array()) {
        for (const json& v : value) {
          if (!v.is_string()) return commerr::Unexpected(Bad("parameter"));
          values.push_back(v.get<std::string>());
        }
      } else {
        return commerr::Unexpected(Bad("parameter"));
      }
      if (key == "group") {
        // A group given as an empty array becomes an empty group.
        f.Group = values.empty() ? "" : values.front();
        continue;
      }
      auto& dst = f.Params[helpers::utf8::AsciiUpper(key)];
      // Keys differing only in case land in the same parameter, with their values appended.
      dst.insert(dst.end(), values.begin(), values.end());
    }
    // An explicit VALUE that matches the default, such as text on FN, is not restored.
    if (type != DefaultType(name)) f.Params["VALUE"] = {type};
    if (type != "text") {
      if (!prop[3].is_string()) return commerr::Unexpected(Bad("value"));
      f.Value = prop[3].get<std::string>();
    } else if (Structured(name)) {
      if (!prop[3].is_array()) return commerr::Unexpected(Bad("structured value"));
      for (size_t i = 0; i < prop[3].size(); ++i) {
        auto c = ComponentText(prop[3][i]);
        if (!c) return commerr::Unexpected(c.error());
        if (i) f.Value += ";";
        f.Value += *c;
      }
    } else {
      // Every value from index 3 on is escaped and joined with commas, so ["a","b"] on CATEGORIES
      // becomes a,b; a non-string value fails.
      for (size_t i = 3; i < prop.size(); ++i) {
        if (!prop[i].is_string()) return commerr::Unexpected(Bad("value"));
        if (i > 3) f.Value += ",";
        f.Value += EscapeText(prop[i].get<std::string>());
      }
    }
    card[name].push_back(std::move(f));
  }
  return card;
}

}  // namespace vcard
