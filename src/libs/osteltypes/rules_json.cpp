/*
 * Converts mail rules to and from their stored JSON text. Writing builds one ordered_json object
 * per rule with RuleJSON and dumps it. Reading parses without exceptions, then walks the tree with
 * a Reader that remembers only the first shape fault. The public readers turn that fault into a
 * traced error that wraps ErrInvalidRulesJSON. A rule read with a fault is dropped, never
 * returned.
 */
#include "libs/osteltypes/rules_json.h"

#include <nlohmann/json.hpp>

namespace osteltypes {

const commerr::Error ErrInvalidRulesJSON = commerr::New("invalid rules JSON");

namespace {

// ordered_json keeps the members in field order when writing.
using json = nlohmann::ordered_json;
using Lists = std::vector<std::vector<std::string>>;

// Each inner list becomes an array of strings, and an empty outer list is written as [] rather
// than null.
json ListsJSON(const Lists& lists) {
  json a = json::array();
  for (const auto& l : lists) a.push_back(l);
  return a;
}

// All four keys are always written, in this order, so the text stays stable. A missing Condition
// or Action is written as null, which Member then reads back as absent.
json RuleJSON(const RuleStruct& r) {
  json j = json::object();
  j["Name"] = r.Name;
  j["Disabled"] = r.Disabled;
  if (r.Condition) {
    j["Condition"] = {{"Op", r.Condition->Op}, {"Conditions", ListsJSON(r.Condition->Conditions)}};
  } else {
    j["Condition"] = nullptr;
  }
  if (r.Action) {
    j["Action"] = {{"Actions", ListsJSON(r.Action->Actions)}};
  } else {
    j["Action"] = nullptr;
  }
  return j;
}

// An absent key and a JSON null both give nullptr, which is how missing and null fields come to
// read as empty values.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads values out of parsed JSON and keeps the first shape fault it meets.
struct Reader {
  std::string fault;

  // Only the first fault is kept, so the error names the earliest problem met.
  void Fail(std::string what) {
    if (fault.empty()) fault = std::move(what);
  }

  std::string Str(const json& obj, const char* key) {
    const json* v = Member(obj, key);
    if (!v) return "";
    if (!v->is_string()) {
      Fail(std::string(key) + " is not a string");
      return "";
    }
    return v->get<std::string>();
  }

  // A null inner entry reads as an empty list, not a fault: [null,["stop"]] gives {{},{"stop"}}.
  // On a fault, the lists read so far are returned, but the caller discards them.
  Lists ListsOf(const json& obj, const char* key) {
    Lists out;
    const json* v = Member(obj, key);
    if (!v) return out;
    if (!v->is_array()) {
      Fail(std::string(key) + " is not an array");
      return out;
    }
    for (const auto& inner : *v) {
      std::vector<std::string> l;
      if (!inner.is_null()) {
        if (!inner.is_array()) {
          Fail(std::string(key) + " holds a non-array");
          return out;
        }
        for (const auto& s : inner) {
          if (!s.is_string()) {
            Fail(std::string(key) + " holds a non-string");
            return out;
          }
          l.push_back(s.get<std::string>());
        }
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  // After a field fault the other fields are still read, so the result is usable only when fault
  // is still empty.
  RuleStruct RuleOf(const json& j) {
    RuleStruct r;
    if (!j.is_object()) {
      Fail("a rule is not an object");
      return r;
    }
    r.Name = Str(j, "Name");
    if (const json* d = Member(j, "Disabled")) {
      if (d->is_boolean()) {
        r.Disabled = d->get<bool>();
      } else {
        Fail("Disabled is not a boolean");
      }
    }
    if (const json* c = Member(j, "Condition")) {
      if (c->is_object()) {
        r.Condition = std::make_shared<RuleConditionStruct>();
        r.Condition->Op = Str(*c, "Op");
        r.Condition->Conditions = ListsOf(*c, "Conditions");
      } else {
        Fail("Condition is not an object");
      }
    }
    if (const json* a = Member(j, "Action")) {
      if (a->is_object()) {
        r.Action = std::make_shared<RuleActionStruct>();
        r.Action->Actions = ListsOf(*a, "Actions");
      } else {
        Fail("Action is not an object");
      }
    }
    return r;
  }
};

// Texts that are not valid UTF-8 are written with replacement characters instead of failing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Wrapping ErrInvalidRulesJSON lets callers match it with commerr::Is, whatever the detail text.
commerr::Error Invalid(const std::string& what) {
  return commerr::Trace(commerr::Wrap(ErrInvalidRulesJSON, "invalid rules JSON: " + what));
}

}  // namespace

std::string RuleToJSON(const RuleStruct& rule) { return Dump(RuleJSON(rule)); }

std::string RulesToJSON(const std::vector<RuleStruct>& rules) {
  json a = json::array();
  for (const auto& r : rules) a.push_back(RuleJSON(r));
  return Dump(a);
}

commerr::Result<RuleStruct> RuleFromJSON(std::string_view text) {
  // With exceptions off, malformed or empty text yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return commerr::Unexpected(Invalid("not JSON"));
  Reader rd;
  RuleStruct r = rd.RuleOf(j);
  if (!rd.fault.empty()) return commerr::Unexpected(Invalid(rd.fault));
  return r;
}

commerr::Result<std::vector<RuleStruct>> RulesFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return commerr::Unexpected(Invalid("not JSON"));
  std::vector<RuleStruct> out;
  // A top-level null reads as no rules, the same as [].
  if (j.is_null()) return out;
  if (!j.is_array()) return commerr::Unexpected(Invalid("not an array"));
  Reader rd;
  // One Reader serves every rule. Because it keeps the first fault, checking after each rule stops
  // at the first bad one.
  for (const auto& r : j) {
    out.push_back(rd.RuleOf(r));
    if (!rd.fault.empty()) return commerr::Unexpected(Invalid(rd.fault));
  }
  return out;
}

}  // namespace osteltypes
