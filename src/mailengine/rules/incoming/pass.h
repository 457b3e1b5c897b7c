// What the engine's passes and its actions share; not for use outside this directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/records.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/rules/text_search/text_search.h"

namespace mailengine::rules::detail {

// One pass over one rule list; actions change state.
struct Pass {
  const ctx::Context& c;
  // The recipient's mailbox; none in the global pass.
  mbox::MBox* box;
  const osteltypes::DeliveryItem& item;
  osteltypes::ImapMessage& msg;
  osteltypes::DeliveryState& state;
  // The decoded text parts of msg in words, made at the first body condition and kept for
  // the rest of the pass.
  std::optional<std::vector<rules::text_search::Text>> bodyTexts{};
};

// An action with the values after its keyword.
using Action = commerr::Error (*)(Pass& p, const std::vector<std::string>& values);

// The action of a lower-case keyword; null when there is none.
Action FindAction(std::string_view keyword);

// The journal line of a change (ok) or a failure, in the pass's form.
void Journal(const Pass& p, bool ok, std::string_view text);

}  // namespace mailengine::rules::detail
