// The older, smaller HTML builder of the console (the login page is built with it). Its
// elements are those of plaztk::elements and share their rendering, so trees of the two
// kinds nest freely. Texts and attribute values are escaped as there.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "libs/plaztk/elements/elements.h"

namespace htmlbuilder {

using El = plaztk::elements::El;
using Params = plaztk::elements::Params;
// Children of any kind: an El, a nested Children list or a list of El are rendered (nested
// lists at the same indentation as their siblings); any other value renders as nothing.
using Children = std::vector<std::any>;

// Indentation step for children.
inline constexpr int childrenTabSize = 4;

El Text(std::string_view text);
El Tag(std::string name, Params params, const Children& children);
El CompactTag(std::string name, Params params, const Children& children);
El Div(Params params, const Children& children);
El SpanLine(Params params, const Children& children);
El Input(Params params);
El Hidden(std::string_view name, std::string_view value);
El Submit(std::string_view name, std::string_view cls);
El Html(Params params, const Children& children);

// Bootstrap input group: a prepend label and the input; extra replaces input attributes.
// A password input never carries a value.
El BsBaseInput(const std::string& name, std::string_view label, std::string_view value,
               const std::string& inputType, const Params& extra);
El BsInput(const std::string& name, std::string_view label, std::string_view value);
// Always drawn empty.
El BsPassword(const std::string& name, std::string_view label);

}  // namespace htmlbuilder
