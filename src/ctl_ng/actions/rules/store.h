// What tells the four rule stores' pages apart: texts, actions, the identifying field, how
// the list is reached and which vocabulary edits it. The pages themselves (pages.cpp) are
// written once over this description.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"
#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::rules {

using plaztk::elements::Params;
using RuleList = std::vector<osteltypes::RuleStruct>;
using Change = std::function<commerr::Error(RuleList&)>;

// One store's rule list, reached for one request.
class StoreList {
 public:
  virtual ~StoreList() = default;
  virtual commerr::Result<RuleList> Read() = 0;
  // Reads the list, lets change edit it and writes it back, under the store's lock of the
  // list; nothing is written when change fails.
  virtual commerr::Error Modify(const Change& change) = 0;
};

struct Store {
  std::string uri;
  // "mail_domain", "user_email", or empty (the address rules).
  std::string idField;
  std::string listAction, moveAction, enableAction, deleteAction, editAction, processAction;
  std::string newTitle, editTitle;
  // The identifying value of a request.
  std::function<std::string(const structs::Session&, const plaztk::elements::Params&)> id;
  std::function<std::string(const structs::Session&, const std::string& id)> listTitle;
  std::function<std::optional<plaztk::tk::BackAction>(const std::string& id)> listBack;
  std::function<std::unique_ptr<StoreList>(const ctx::Context&, const std::string& id)> open;
  // The vocabulary of the edit page and the one the processing parses the post with.
  std::function<commerr::Result<::ctl_ng::rules::structs::Options>(const ctx::Context&,
                                                                   const std::string&id)>
      editOptions, parseOptions;
  osteltypes::RuleStruct (*newRule)();
  // Puts back into a posted rule what the form does not show of the stored one (null for a
  // new rule); unset where the form shows everything.
  void (*restore)(osteltypes::RuleStruct& posted, const osteltypes::RuleStruct* stored) = nullptr;
};

plaztk::tk::Result ListPage(const Store& st, const ctx::Context& c, structs::Session& s,
                            plaztk::elements::Params& p);
plaztk::tk::Result Move(const Store& st, const ctx::Context& c, structs::Session& s,
                        plaztk::elements::Params& p);
plaztk::tk::Result Enable(const Store& st, const ctx::Context& c, structs::Session& s,
                          plaztk::elements::Params& p);
plaztk::tk::Result Delete(const Store& st, const ctx::Context& c, structs::Session& s,
                          plaztk::elements::Params& p);
plaztk::tk::Result Edit(const Store& st, const ctx::Context& c, structs::Session& s,
                        plaztk::elements::Params& p);
plaztk::tk::Result EditProcess(const Store& st, const ctx::Context& c, structs::Session& s,
                               plaztk::elements::Params& p);

// A decimal "rule_num"; an error when it is missing or not a decimal integer.
commerr::Result<int64_t> RuleNum(const plaztk::elements::Params& p);

}  // namespace ctl_ng::actions::rules
