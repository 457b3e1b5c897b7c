// Reading and writing the file text. Reading goes through nlohmann::json (kept out of the
// header); writing is done by hand because the byte form is fixed (member order, null
// versus [], escapes) and nlohmann's dump differs from it.
#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/io.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"

namespace plugins::modules::userdb::jsonfile::structs {

namespace {

using json = nlohmann::ordered_json;

// --- decoding ---------------------------------------------------------------------------

// The JSON kind of a value as the type error names it.
std::string KindOf(const json& v) {
  // Numbers report their own text, so 1.5 gives "number 1.5". Null and any unlisted kind fall to
  // "null".
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "number " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number " + v.dump();
    default:
      return "null";
  }
}

// For example, a string Quota gives "json: cannot unmarshal string into field JsonUser.Quota of
// type int64".
commerr::Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return commerr::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(v), field, type));
}

// Strings of different lengths never match. Otherwise the bytes are compared one by one after
// helpers::utf8::AsciiLower, so "uid" matches "Uid".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (helpers::utf8::AsciiLower(a[i]) != helpers::utf8::AsciiLower(b[i])) return false;
  return true;
}

// Calls fn(member value) for every member of obj whose name is field's, in document order
// (a later member overrides an earlier one, as in every JSON reader that keeps the last).
template <class Fn>
commerr::Error Members(const json& obj, std::string_view field, Fn fn) {
  // Every matching member is read, so with {"Email":"a","email":"b"} the later "b" wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFoldAscii(it.key(), field)) continue;
    if (auto err = fn(it.value())) return err;
  }
  return {};
}

// Null leaves out as it was, so it keeps the default or a value read from an earlier duplicate
// member.
commerr::Error ReadText(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

// nlohmann reports unsigned numbers as integers too. This branch therefore takes only signed
// values (negatives), and the next takes non-negatives up to INT64_MAX. 9223372036854775808 and
// 1.0 are both rejected.
commerr::Error ReadInt(const json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(v, field, "int64");
}

template <class T, class ReadItem>
commerr::Error ReadList(const json& v, std::string_view field, List<T>& out, ReadItem read) {
  // Null makes the list absent, which Writer writes back as null rather than [].
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return TypeError(v, field, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    // Each element starts from defaults, so a null element yields a default item.
    T item{};
    if (auto err = read(e, item)) return err;
    items.push_back(std::move(item));
  }
  // Assigned only after every element has been read, so a failing element leaves out unchanged.
  out = std::move(items);
  return {};
}

commerr::Error ReadTexts(const json& v, std::string_view field, List<std::string>& out) {
  return ReadList(v, field, out,
                  [&](const json& e, std::string& s) { return ReadText(e, field, s); });
}

// Reads the members of one object through a table of (name, reader) pairs.
struct Field {
  std::string_view name;
  std::function<commerr::Error(const json&)> read;
};

// A null object reads as all defaults. Members missing from the table are ignored, and each table
// entry scans every member. A non-object is reported with the type name in both places, e.g.
// "cannot unmarshal array into field JsonUser of type JsonUser".
commerr::Error ReadObject(const json& v, std::string_view type, const std::vector<Field>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, type, std::string(type));
  for (const auto& f : fields)
    if (auto err = Members(v, f.name, f.read)) return err;
  return {};
}

commerr::Error ReadUser(const json& v, JsonUser& u) {
  return ReadObject(
      v, "JsonUser",
      {{"Uid", [&](const json& x) { return ReadText(x, "JsonUser.Uid", u.Uid); }},
       {"Email", [&](const json& x) { return ReadText(x, "JsonUser.Email", u.Email); }},
       {"Password", [&](const json& x) { return ReadText(x, "JsonUser.Password", u.Password); }},
       {"DisplayName",
        [&](const json& x) { return ReadText(x, "JsonUser.DisplayName", u.DisplayName); }},
       {"AlternateEmails",
        [&](const json& x) { return ReadTexts(x, "JsonUser.AlternateEmails", u.AlternateEmails); }},
       {"Quota", [&](const json& x) { return ReadInt(x, "JsonUser.Quota", u.Quota); }}});
}

commerr::Error ReadGroup(const json& v, JsonGroup& g) {
  return ReadObject(
      v, "JsonGroup",
      {{"Gid", [&](const json& x) { return ReadText(x, "JsonGroup.Gid", g.Gid); }},
       {"Name", [&](const json& x) { return ReadText(x, "JsonGroup.Name", g.Name); }},
       {"Email", [&](const json& x) { return ReadText(x, "JsonGroup.Email", g.Email); }},
       {"AlternateEmails",
        [&](const json& x) {
          return ReadTexts(x, "JsonGroup.AlternateEmails", g.AlternateEmails);
        }},
       {"MemberGroups",
        [&](const json& x) { return ReadTexts(x, "JsonGroup.MemberGroups", g.MemberGroups); }},
       {"MemberUsers",
        [&](const json& x) { return ReadTexts(x, "JsonGroup.MemberUsers", g.MemberUsers); }}});
}

commerr::Error ReadRedirect(const json& v, JsonRedirect& r) {
  return ReadObject(
      v, "JsonRedirect",
      {{"Rid", [&](const json& x) { return ReadText(x, "JsonRedirect.Rid", r.Rid); }},
       {"Email", [&](const json& x) { return ReadText(x, "JsonRedirect.Email", r.Email); }},
       {"Destinations",
        [&](const json& x) { return ReadTexts(x, "JsonRedirect.Destinations", r.Destinations); }},
       {"Name", [&](const json& x) { return ReadText(x, "JsonRedirect.Name", r.Name); }}});
}

// --- encoding ---------------------------------------------------------------------------

void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    auto d = helpers::utf8::DecodeRune(s);
    char32_t r = helpers::utf8::IsInvalid(d) ? helpers::utf8::kRuneError : d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
          out += "\\u";
          // Four digits are enough, because the largest rune reaching this branch is U+2029.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          helpers::utf8::AppendRune(out, r);
        }
    }
    // The step is at least one byte, so input that decodes to size 0 cannot stall the loop.
    s.remove_prefix(d.size ? d.size : 1);
  }
  out += '"';
}

// Writes nested values with one tab per level, as an indenting JSON writer does.
class Writer {
 public:
  std::string out;

  // A newline followed by one tab per level.
  void Indent(int level) {
    out += '\n';
    out.append(level, '\t');
  }
  // One member of an object; first tells whether a comma goes before it.
  void Key(int level, bool first, std::string_view name) {
    if (!first) out += ',';
    Indent(level);
    Quote(out, name);
    out += ": ";
  }
  template <class T, class Fn>
  void List(int level, const structs::List<T>& l, Fn item) {
    // An absent list is written as null and an empty one as []. Otherwise each item goes on its
    // own line one level deeper, and the closing bracket returns to the list's level; ["a"] at
    // level 2 gives [, newline, three tabs, "a", newline, two tabs, ].
    if (!l) {
      out += "null";
      return;
    }
    if (l->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : *l) {
      if (!first) out += ',';
      first = false;
      Indent(level + 1);
      item(level + 1, e);
    }
    Indent(level);
    out += ']';
  }
  void Texts(int level, const structs::List<std::string>& l) {
    List(level, l, [&](int, const std::string& s) { Quote(out, s); });
  }
  void Text(int level, bool first, std::string_view name, std::string_view v) {
    Key(level, first, name);
    Quote(out, v);
  }
};

}  // namespace

// Whitespace-only text gives osteltypes::ErrEOF before parsing is tried. A parse failure carries
// the exception's text. A document that is just null yields an all-default JsonDB.
commerr::Result<JsonDB> DecodeJsonDB(std::string_view text) {
  if (helpers::utf8::TrimSpace(text).empty()) return commerr::Err(osteltypes::ErrEOF);
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return commerr::Err(commerr::New(e.what()));
  }
  JsonDB db;
  // Only Users, Groups and Redirects are read, in any spelling of case; other top-level members
  // are ignored.
  auto err = ReadObject(
      doc, "JsonDB",
      {{"Users", [&](const json& x) { return ReadList(x, "JsonDB.Users", db.Users, ReadUser); }},
       {"Groups",
        [&](const json& x) { return ReadList(x, "JsonDB.Groups", db.Groups, ReadGroup); }},
       {"Redirects", [&](const json& x) {
          return ReadList(x, "JsonDB.Redirects", db.Redirects, ReadRedirect);
        }}});
  if (err) return commerr::Err(err);
  return db;
}

// Top-level members are written at one tab and record members at three. Quota is written as a bare
// decimal, and no newline follows the final brace.
std::string EncodeJsonDB(const JsonDB& db) {
  Writer w;
  w.out += '{';
  w.Key(1, true, "Users");
  w.List(1, db.Users, [&](int l, const JsonUser& u) {
    w.out += '{';
    w.Text(l + 1, true, "Uid", u.Uid);
    w.Text(l + 1, false, "Email", u.Email);
    w.Text(l + 1, false, "Password", u.Password);
    w.Text(l + 1, false, "DisplayName", u.DisplayName);
    w.Key(l + 1, false, "AlternateEmails");
    w.Texts(l + 1, u.AlternateEmails);
    w.Key(l + 1, false, "Quota");
    // std::to_string writes the full int64, so -1 comes out as "-1" and unlimited quotas keep
    // their sign.
    w.out += std::to_string(u.Quota);
    w.Indent(l);
    w.out += '}';
  });
  w.Key(1, false, "Groups");
  w.List(1, db.Groups, [&](int l, const JsonGroup& g) {
    w.out += '{';
    w.Text(l + 1, true, "Gid", g.Gid);
    w.Text(l + 1, false, "Name", g.Name);
    w.Text(l + 1, false, "Email", g.Email);
    w.Key(l + 1, false, "AlternateEmails");
    w.Texts(l + 1, g.AlternateEmails);
    w.Key(l + 1, false, "MemberGroups");
    w.Texts(l + 1, g.MemberGroups);
    w.Key(l + 1, false, "MemberUsers");
    w.Texts(l + 1, g.MemberUsers);
    w.Indent(l);
    w.out += '}';
  });
  w.Key(1, false, "Redirects");
  w.List(1, db.Redirects, [&](int l, const JsonRedirect& r) {
    w.out += '{';
    w.Text(l + 1, true, "Rid", r.Rid);
    w.Text(l + 1, false, "Email", r.Email);
    w.Key(l + 1, false, "Destinations");
    w.Texts(l + 1, r.Destinations);
    w.Text(l + 1, false, "Name", r.Name);
    w.Indent(l);
    w.out += '}';
  });
  w.Indent(0);
  w.out += '}';
  return std::move(w.out);
}

}  // namespace plugins::modules::userdb::jsonfile::structs
