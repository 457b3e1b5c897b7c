/*
 * Renders a settings descriptor as table rows. Each row is a vector of typed values whose first
 * entry is an integer kind, and RowOf checks the shape that kind needs before building a caption
 * cell and a control cell. Build walks a descriptor in order and drops rows of unknown kind.
 * Nested descriptors recurse through Build with the same posted arguments, so one posted key fills
 * a matching key at any depth. A shape error throws a commerr::Panic wrapping
 * ErrMalformedSettingsRow and naming the row's index within its own descriptor.
 */
#include "ctl_ng/tools/settings_form.h"

#include <fmt/format.h>

#include "libs/plaztk/tk/widgets.h"

namespace ctl_ng::tools {

namespace e = plaztk::elements;
using e::El;
using e::Els;
using e::Params;
using osteltypes::SettingsDescriptor;
using osteltypes::SettingsOption;
using osteltypes::SettingsRow;

namespace {

// Every kind from kSettingText to kSettingReadOnly inclusive counts as known; Choice, Heading and
// Nested lie outside that range and are listed one by one.
bool KnownKind(int64_t kind) {
  return (kind >= osteltypes::kSettingText && kind <= osteltypes::kSettingReadOnly) ||
         kind == osteltypes::kSettingChoice || kind == osteltypes::kSettingHeading ||
         kind == osteltypes::kSettingNested;
}

// Never returns, so callers can write a bare if without an else; inside a nested descriptor the
// index counts from that descriptor's first row.
[[noreturn]] void Malformed(size_t index, std::string_view what) {
  throw commerr::Panic(commerr::Trace(commerr::Wrap(
      ErrMalformedSettingsRow, fmt::format("malformed settings row {}: {}", index, what))));
}

template <class T>
constexpr const char* TypeText() {
  if constexpr (std::is_same_v<T, int64_t>)
    return "an integer";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a text";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "a list of texts";
  else if constexpr (std::is_same_v<T, std::vector<SettingsOption>>)
    return "a list of options";
  else
    return "a descriptor";
}

// Value i of the row, which must be of type T.
template <class T>
const T& At(const SettingsRow& row, size_t i, size_t index) {
  // The length is checked first so a short row names the missing position: {1, "k", "l"} fails
  // here with "value 3 missing".
  if (i >= row.size()) Malformed(index, fmt::format("value {} missing", i));
  // get yields null when the slot holds another type, so {1, "k", "l", 5} fails with "value 3 is
  // not a text".
  const T* v = row[i].get<T>();
  if (!v) Malformed(index, fmt::format("value {} is not {}", i, TypeText<T>()));
  return *v;
}

// Null means the key was not posted at all; a posted empty string is a real value and still
// overrides the descriptor's default.
const std::string* Posted(const Params& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

// Separators go only between items: {"a", "b"} gives "a\nb" and an empty list gives "".
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += '\n';
    out += list[i];
  }
  return out;
}

El Row(El first, El second) { return e::Tr(e::Td(std::move(first)), e::Td(std::move(second))); }

void Build(const SettingsDescriptor& p, const Params& args, Els& out);

// Unknown kinds return null, which Build skips, and their remaining values are never checked, so
// {0} or {100, 1} pass silently; known kinds with a bad shape throw instead.
El RowOf(const SettingsRow& row, size_t index, const Params& args) {
  if (row.empty()) Malformed(index, "empty row");
  const int64_t* kindp = row[0].get<int64_t>();
  if (!kindp) Malformed(index, "kind is not an integer");
  const int64_t kind = *kindp;
  if (!KnownKind(kind)) return nullptr;

  if (kind == osteltypes::kSettingHeading) {
    const auto& title = At<std::string>(row, 1, index);
    return Row(e::Tag("b", {}, {e::Text(title)}), e::Text(""));
  }
  if (kind == osteltypes::kSettingNested) {
    const auto& inner = At<SettingsDescriptor>(row, 1, index);
    Els rows;
    Build(inner, args, rows);
    // The nested table fills the second cell and leaves the caption cell empty.
    return Row(e::Text(""), e::Table({{"class", "table"}}, e::Tbody(std::move(rows))));
  }

  // Key and label are checked for every remaining kind before the switch, so even a file row needs
  // both.
  const std::string& key = At<std::string>(row, 1, index);
  const std::string& label = At<std::string>(row, 2, index);
  const std::string* posted = Posted(args, key);
  El control;
  switch (kind) {
    case osteltypes::kSettingText: {
      const auto& v = At<std::string>(row, 3, index);
      control = e::Input({{"class", "form-control"},
                          {"type", "text"},
                          {"autocomplete", "off"},
                          {"name", key},
                          {"id", key},
                          {"value", posted ? *posted : v}});
      break;
    }
    case osteltypes::kSettingPassword:
      // Read only to check that the slot holds a text; the value itself is discarded.
      At<std::string>(row, 3, index);
      // Neither the stored nor a posted password is ever written into a page.
      control = e::Input({{"class", "form-control"},
                          {"type", "password"},
                          {"autocomplete", "off"},
                          {"name", key},
                          {"id", key},
                          {"value", ""}});
      break;
    case osteltypes::kSettingInt:
    case osteltypes::kSettingIntMin: {
      const int64_t v = At<int64_t>(row, 3, index);
      Params attrs{{"class", "form-control"},
                   {"type", "number"},
                   {"name", key},
                   {"id", key},
                   {"value", posted ? *posted : fmt::format("{}", v)}};
      if (kind == osteltypes::kSettingIntMin) {
        // The minimum is read only for IntMin, so a plain Int row may stop at its value; posted
        // values are not checked as numbers.
        attrs["min"] = fmt::format("{}", At<int64_t>(row, 4, index));
      }
      control = e::Input(std::move(attrs));
      break;
    }
    case osteltypes::kSettingBool: {
      const bool v = At<bool>(row, 3, index);
      // Only a posted "on" ticks the box; any other posted text, "yes" included, leaves it
      // unticked.
      control = plaztk::tk::Checkbox(key, "form-control", posted ? *posted == "on" : v);
      break;
    }
    case osteltypes::kSettingTextList: {
      const auto& v = At<std::vector<std::string>>(row, 3, index);
      control = e::TextArea(
          {{"class", "form-control"}, {"cols", "40"}, {"rows", "5"}, {"name", key}, {"id", key}},
          posted ? *posted : Joined(v));
      break;
    }
    // A file row reads no value slot; its name gets the "attachment-" prefix while its id keeps
    // the bare key.
    case osteltypes::kSettingFile:
      control = e::Input({{"class", "form-control"},
                          {"type", "file"},
                          {"name", "attachment-" + key},
                          {"id", key}});
      break;
    case osteltypes::kSettingColor: {
      const auto& v = At<std::string>(row, 3, index);
      control = e::Input({{"class", "form-control"},
                          {"type", "color"},
                          {"name", key},
                          {"id", key},
                          {"value", posted ? *posted : v}});
      break;
    }
    case osteltypes::kSettingReadOnly: {
      const auto& v = At<std::string>(row, 3, index);
      control = e::Text(posted ? *posted : v);
      break;
    }
    case osteltypes::kSettingChoice: {
      const auto& options = At<std::vector<SettingsOption>>(row, 3, index);
      plaztk::tk::KvList list;
      list.reserve(options.size());
      for (const SettingsOption& o : options) {
        std::string flag = o.flag;
        // With a posted value the descriptor's flags are replaced: the matching option becomes
        // "selected" and every other loses its flag, so a value matching none selects nothing.
        if (posted) flag = o.value == *posted ? "selected" : "";
        list.push_back({o.label, o.value, std::move(flag)});
      }
      control = plaztk::tk::BsSelect(key, list);
      break;
    }
  }
  return Row(e::Text(label), std::move(control));
}

void Build(const SettingsDescriptor& p, const Params& args, Els& out) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (El row = RowOf(p[i], i, args)) out.push_back(std::move(row));
  }
}

}  // namespace

Els ConstructParamsWithArgs(const SettingsDescriptor& p, const Params& args) {
  Els out;
  // At most one element per descriptor row, so this reserve covers the top level.
  out.reserve(p.size());
  Build(p, args, out);
  return out;
}

Els ConstructParams(const SettingsDescriptor& p) { return ConstructParamsWithArgs(p, {}); }

}  // namespace ctl_ng::tools
