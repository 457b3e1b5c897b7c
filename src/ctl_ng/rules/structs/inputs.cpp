/*
 * Supplies the ready-made value renderers and the shared operator lists, keyword entries and
 * actions that the rule vocabularies put into their Schema and Selections. Each factory captures
 * its settings by value in a closure that matches ValInput, and it ignores the context and options
 * it is handed. The entries pair a shown label with the keyword it stands for and with the full
 * argument list of a new row.
 */
#include "ctl_ng/rules/structs/inputs.h"

#include <utility>

#include "libs/plaztk/tk/widgets.h"

namespace ctl_ng::rules::structs {

namespace e = plaztk::elements;

// The match is exact and case-sensitive, so "Text" or "" count as needing no value.
bool ValueRequired(const std::string& valueType) {
  return valueType == "text" || valueType == "textarea" || valueType == "number" ||
         valueType == "date" || valueType == "password";
}

ValInput InputOf(const std::string& type, e::Params extra) {
  // Any "class", "type", "name" or "value" keys passed in extra are overwritten by the four
  // assignments below, so extra can only add attributes.
  return [type, extra = std::move(extra)](const ctx::Context&, const std::string& name,
                                          const std::string& value, const Options*) {
    e::Params p = extra;
    p["class"] = "form-control";
    p["type"] = type;
    p["name"] = name;
    p["value"] = value;
    return e::Input(std::move(p));
  };
}

ValInput InputOf(const std::string& type) { return InputOf(type, {}); }

ValInput InputStartingWith(const std::string& type, const std::string& start) {
  ValInput plain = InputOf(type);
  // The start text is passed on only when the stored value is empty, so a row that already has a
  // value keeps it.
  return
      [plain, start](const ctx::Context& c, const std::string& name, const std::string& value,
                     const Options* o) { return plain(c, name, value.empty() ? start : value, o); };
}

ValInput TextAreaStartingWith(const std::string& start) {
  return [start](const ctx::Context&, const std::string& name, const std::string& value,
                 const Options*) {
    return e::TextArea({{"class", "form-control"}, {"name", name}}, value.empty() ? start : value);
  };
}

ValInput SelectOver(std::vector<StrList> choices) {
  // Each choice is read as [caption, value], and missing items become "". For example, choices
  // {{"Yes","1"},{"No"}} with current value "" yield rows ("Yes","1","") and ("No","","selected").
  return [choices = std::move(choices)](const ctx::Context&, const std::string& name,
                                        const std::string& value, const Options*) {
    plaztk::tk::KvList rows;
    rows.reserve(choices.size());
    for (const auto& ch : choices) {
      const std::string caption = ch.empty() ? "" : ch[0];
      const std::string v = ch.size() > 1 ? ch[1] : "";
      rows.push_back({caption, v, v == value ? "selected" : ""});
    }
    return plaztk::tk::BsSelect(name, rows);
  };
}

ValInput Nothing() {
  return [](const ctx::Context&, const std::string&, const std::string&, const Options*) {
    return e::Text("");
  };
}

std::vector<SchemaOp> TextOperators() {
  return {{"=", "содержит"},      {"!", "не содержит"},  {"==", "совпадает"},
          {"!=", "не совпадает"}, {"^", "начинается с"}, {"$", "оканчивается на"}};
}

std::vector<SchemaOp> GroupOperators() { return {{"==", "совпадает"}, {"!=", "не совпадает"}}; }

std::vector<SelCondition> AddressEntries() {
  // A new address condition starts with the "=" operator and the example address.
  return {{"Кому", "to", {"to", "=", kExampleAddress}},
          {"От кого", "from", {"from", "=", kExampleAddress}}};
}

std::vector<SelCondition> GroupEntries() {
  return {{"Группа отправителя", "from_group", {"from_group", "==", "group"}},
          {"Группа получателя", "to_group", {"to_group", "==", "group"}}};
}

// Its argument list holds only the keyword, with no operator or value.
SelCondition AllEntry() { return {"Все письма", "all", {"all"}}; }

std::vector<SelAction> TransformActions() {
  return {{"Преобразовать адрес отправителя", "transform_from_address"},
          {"Преобразовать адрес получателя", "transform_to_address"}};
}

}  // namespace ctl_ng::rules::structs
