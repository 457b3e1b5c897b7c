// The four rule stores: where each list lives, its lock, its vocabulary and its texts.
#include <fmt/format.h>

#include "ctl_ng/actions/rules/rules.h"
#include "ctl_ng/actions/rules/store.h"
#include "ctl_ng/rules/address_rules_options/address_rules_options.h"
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"
#include "ctl_ng/rules/rules_options/rules_options.h"
#include "ctl_ng/rules/structs/inputs.h"
#include "ctl_ng/tools/user_folders.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/address_rules/address_rules.h"
#include "mailengine/rules/incoming/incoming.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/userdb/groups.h"

namespace ctl_ng::actions::rules {

namespace opts = ::ctl_ng::rules;
using commerr::Err;
using commerr::Error;
using osteltypes::RuleStruct;
using Options = opts::structs::Options;

namespace {

// --- the lists ------------------------------------------------------------------------------

using SharedRules = plugins::actions::mailstorage::RuleList;

// The records of a list the mail storage hands out shared, copied.
RuleList Copies(const SharedRules& stored) {
  // Null shared records are skipped, so the copy can be shorter than the stored list.
  RuleList out;
  for (const auto& r : stored)
    if (r) out.push_back(*r);
  return out;
}

// A domain's list, kept by its mail storage.
class DomainList : public StoreList {
 public:
  // Keeps a reference to the request context, so a list must not outlive the request that opened
  // it.
  DomainList(const ctx::Context& c, std::string domain) : c_(c), domain_(std::move(domain)) {}

 protected:
  const ctx::Context& c_;
  std::string domain_;
};

// Read copies the storage's shared records into values. Modify hands change straight to the mail
// engine.
class GlobalList : public DomainList {
 public:
  using DomainList::DomainList;
  commerr::Result<RuleList> Read() override {
    auto rules = plugins::actions::mailstorage::GetParsedGlobalRules(c_, domain_);
    if (!rules) return Err(rules.error());
    return Copies(*rules);
  }
  Error Modify(const Change& change) override {
    return mailengine::rules::ModifyGlobalRules(c_, domain_, change);
  }
};

// The storage keeps shared records. Modify converts them to values, runs change, and rebuilds the
// stored list only if change succeeded, so on failure the shared records are left as they were.
class OutgoingList : public DomainList {
 public:
  using DomainList::DomainList;
  commerr::Result<RuleList> Read() override {
    auto rules = plugins::actions::mailstorage::GetParsedOutgoingGlobalRules(c_, domain_);
    if (!rules) return Err(rules.error());
    return Copies(*rules);
  }
  Error Modify(const Change& change) override {
    return plugins::actions::mailstorage::ModifyOutgoingGlobalRules(
        c_, domain_, [&](SharedRules& stored) -> Error {
          RuleList rules = Copies(stored);
          // The early return leaves stored untouched.
          if (Error e = change(rules)) return e;
          stored.clear();
          for (auto& r : rules) stored.push_back(std::make_shared<RuleStruct>(std::move(r)));
          return {};
        });
  }
};

// The system-wide address list needs no domain, and its functions already work on value lists.
class AddressList : public StoreList {
 public:
  explicit AddressList(const ctx::Context& c) : c_(c) {}
  commerr::Result<RuleList> Read() override {
    return mailengine::rules::address_rules::GetParsedAddressGlobalRules(c_);
  }
  Error Modify(const Change& change) override {
    return mailengine::rules::address_rules::EditAddressGlobalRules(c_, change);
  }

 private:
  const ctx::Context& c_;
};

// The session user's mailbox, opened at the first use and closed with the list.
class MailboxList : public StoreList {
 public:
  MailboxList(const ctx::Context& c, std::string address) : c_(c), address_(std::move(address)) {}
  // Closes only a box that Open actually opened.
  ~MailboxList() override {
    if (box_) box_->Close(c_);
  }
  commerr::Result<RuleList> Read() override {
    if (Error e = Open()) return Err(e);
    return box_->GetParsedRules(c_);
  }
  Error Modify(const Change& change) override {
    if (Error e = Open()) return e;
    return mailengine::rules::ModifyRules(c_, *box_, change);
  }

 private:
  // Opens the box lazily, at most once for each list object, and Read and Modify share it. A
  // failed open leaves box_ null, so the next call tries again.
  Error Open() {
    if (box_) return {};
    auto box = mailengine::mbox::MBox::New(c_, address_);
    if (!box) return commerr::Trace(box.error());
    box_ = std::move(*box);
    return {};
  }
  const ctx::Context& c_;
  std::string address_;
  std::unique_ptr<mailengine::mbox::MBox> box_;
};

// --- vocabularies and new rules ---------------------------------------------------------------

commerr::Result<Options> IncomingOptions(const ctx::Context& c, const std::string& userOrDomain,
                                         bool global) {
  // The folders of the user or, with global set, of the domain become part of the edit vocabulary.
  // A folder read failure ends the page.
  auto folders = tools::UserFolders(c, userOrDomain, global);
  if (!folders) return Err(folders.error());
  return opts::rules_options::GetOptions(*folders);
}

// Parsing incoming rules uses the vocabulary built over an empty folder list.
commerr::Result<Options> IncomingParseOptions(const ctx::Context&, const std::string&) {
  return opts::rules_options::GetOptions({});
}

// The domain's groups and group addresses feed the outgoing vocabulary. Either read failing
// returns that error.
commerr::Result<Options> OutgoingOptions(const ctx::Context& c, const std::string& domain) {
  auto groups = plugins::actions::userdb::GetGroups(c, domain);
  if (!groups) return Err(groups.error());
  auto emails = plugins::actions::userdb::GetGroupEmails(c, domain);
  if (!emails) return Err(emails.error());
  return opts::outgoing_rules_options::GetOptions(*groups, *emails);
}

commerr::Result<Options> AddressOptions(const ctx::Context&, const std::string&) {
  return opts::address_rules_options::GetOptions();
}

// A default rule with a single condition joined by "and" and a single action.
RuleStruct NewRule(std::vector<std::string> condition, std::vector<std::string> action) {
  RuleStruct r;
  r.Condition = std::make_shared<osteltypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = {std::move(condition)};
  r.Action = std::make_shared<osteltypes::RuleActionStruct>();
  r.Action->Actions = {std::move(action)};
  return r;
}

// The starting point for incoming and mailbox rules.
RuleStruct NewIncomingRule() {
  return NewRule({"from", "=", opts::structs::kExampleAddress}, {"to_folder", "INBOX"});
}

// The starting point shared by the outgoing and address stores.
RuleStruct NewAddressingRule() {
  return NewRule({"to", "=", opts::structs::kExampleAddress}, {"transform_from_address", ""});
}

// A missing "mail_domain" yields an empty domain, which is passed on to the store as it is.
std::string PostedDomain(const structs::Session&, const Params& p) {
  auto it = p.find("mail_domain");
  return it == p.end() ? std::string() : it->second;
}

// --- the four stores --------------------------------------------------------------------------

// The texts and actions of a store; its pages' actions are rulePrefix followed by the step.
Store Named(std::string uri, std::string idField, std::string list, const std::string& rulePrefix,
            std::string newTitle, std::string editTitle) {
  // With the prefix "rules_global_rule_", the actions become "rules_global_rule_move",
  // "..._enable", "..._delete", "..._edit" and "..._edit_process".
  Store st;
  st.uri = std::move(uri);
  st.idField = std::move(idField);
  st.listAction = std::move(list);
  st.moveAction = rulePrefix + "move";
  st.enableAction = rulePrefix + "enable";
  st.deleteAction = rulePrefix + "delete";
  st.editAction = rulePrefix + "edit";
  st.processAction = rulePrefix + "edit_process";
  st.newTitle = std::move(newTitle);
  st.editTitle = std::move(editTitle);
  return st;
}

// A domain's incoming or outgoing store; mail is the adjective of its texts.
Store DomainStore(const std::string& kind, const std::string& mail) {
  // DomainStore("global_", ...) gives the list action "rules_global_list", the same value the
  // areas menu sends as "rule_type_action".
  Store st = Named("/ctl", "mail_domain", "rules_" + kind + "list", "rules_" + kind + "rule_",
                   fmt::format("Новое глобальное правило для {} писем", mail),
                   fmt::format("Редактирование глобального правила для {} писем", mail));
  st.id = PostedDomain;
  st.listTitle = [mail](const structs::Session&, const std::string& domain) {
    return fmt::format("Глобальные правила для {} писем домена: {}", mail, domain);
  };
  // Going back returns to the domain choice with the same two fields the areas menu posted. The
  // list action is captured by value because st is returned by copy.
  st.listBack = [list = st.listAction, mail](const std::string&) {
    return std::optional<plaztk::tk::BackAction>(plaztk::tk::BackAction{
        "rules_domains", {{"rule_type_action", list}, {"rule_type_name", mail}}});
  };
  return st;
}

const Store& Incoming() {
  // Built once on the first call, and every request shares the same store.
  static const Store st = [] {
    Store st = DomainStore("global_", "входящих");
    st.open = [](const ctx::Context& c, const std::string& domain) -> std::unique_ptr<StoreList> {
      return std::make_unique<GlobalList>(c, domain);
    };
    st.editOptions = [](const ctx::Context& c, const std::string& domain) {
      return IncomingOptions(c, domain, true);
    };
    // The edit page lists the domain's folders, while parsing uses the folderless vocabulary.
    st.parseOptions = IncomingParseOptions;
    st.newRule = NewIncomingRule;
    return st;
  }();
  return st;
}

const Store& Outgoing() {
  static const Store st = [] {
    Store st = DomainStore("outgoing_global_", "исходящих");
    st.open = [](const ctx::Context& c, const std::string& domain) -> std::unique_ptr<StoreList> {
      return std::make_unique<OutgoingList>(c, domain);
    };
    // Both steps use the same vocabulary. This is the only store that sets restore.
    st.editOptions = st.parseOptions = OutgoingOptions;
    st.newRule = NewAddressingRule;
    st.restore = opts::outgoing_rules_options::RestoreSmartHostPasswords;
    return st;
  }();
  return st;
}

const Store& Address() {
  static const Store st = [] {
    Store st = Named("/ctl", "", "rules_address_global_list", "rules_address_global_rule_",
                     "Новое глобальное правило для изменения адресов входящих писем",
                     "Редактирование глобального правила для изменения адресов входящих писем");
    // One system-wide list: the identifying value is always empty.
    st.id = [](const structs::Session&, const Params&) { return std::string(); };
    st.listTitle = [](const structs::Session&, const std::string&) {
      return std::string("Глобальные правила для изменения адресов входящих писем");
    };
    st.listBack = [](const std::string&) {
      return std::optional<plaztk::tk::BackAction>(plaztk::tk::BackAction{"rules_rules_types", {}});
    };
    st.open = [](const ctx::Context& c, const std::string&) -> std::unique_ptr<StoreList> {
      return std::make_unique<AddressList>(c);
    };
    st.editOptions = st.parseOptions = AddressOptions;
    st.newRule = NewAddressingRule;
    return st;
  }();
  return st;
}

const Store& Mailbox() {
  static const Store st = [] {
    // The actions come out as "rules", "rule_move", ..., "rule_edit_process".
    Store st = Named("/user_ctl", "user_email", "rules", "rule_", "Новое правило",
                     "Редактирование правила");
    // The mailbox is always the session's user, so a posted "user_email" does not choose which box
    // is opened.
    st.id = [](const structs::Session& s, const Params&) { return s.User; };
    st.listTitle = [](const structs::Session& s, const std::string&) {
      return fmt::format("Правила домена: {}", s.Domain);
    };
    // The mailbox list page has no back action.
    st.listBack = [](const std::string&) { return std::optional<plaztk::tk::BackAction>(); };
    st.open = [](const ctx::Context& c, const std::string& address) -> std::unique_ptr<StoreList> {
      return std::make_unique<MailboxList>(c, address);
    };
    st.editOptions = [](const ctx::Context& c, const std::string& address) {
      return IncomingOptions(c, address, false);
    };
    st.parseOptions = IncomingParseOptions;
    st.newRule = NewIncomingRule;
    return st;
  }();
  return st;
}

}  // namespace

// Defines one namespace's six entry points, each forwarding to the shared page with that
// namespace's store.
#define OSTEL_RULE_STORE_DEFINE(NS, STORE)                                    \
  namespace NS {                                                              \
  Result ListPage(const ctx::Context& c, structs::Session& s, Params& p) {    \
    return rules::ListPage(STORE(), c, s, p);                                 \
  }                                                                           \
  Result Move(const ctx::Context& c, structs::Session& s, Params& p) {        \
    return rules::Move(STORE(), c, s, p);                                     \
  }                                                                           \
  Result Enable(const ctx::Context& c, structs::Session& s, Params& p) {      \
    return rules::Enable(STORE(), c, s, p);                                   \
  }                                                                           \
  Result Delete(const ctx::Context& c, structs::Session& s, Params& p) {      \
    return rules::Delete(STORE(), c, s, p);                                   \
  }                                                                           \
  Result Edit(const ctx::Context& c, structs::Session& s, Params& p) {        \
    return rules::Edit(STORE(), c, s, p);                                     \
  }                                                                           \
  Result EditProcess(const ctx::Context& c, structs::Session& s, Params& p) { \
    return rules::EditProcess(STORE(), c, s, p);                              \
  }                                                                           \
  }

OSTEL_RULE_STORE_DEFINE(global_rules, Incoming)
OSTEL_RULE_STORE_DEFINE(outgoing_global_rules, Outgoing)
OSTEL_RULE_STORE_DEFINE(address_global_rules, Address)

}  // namespace ctl_ng::actions::rules

namespace ctl_ng::actions {
// Defined outside the rules namespace, so the store is named with its namespace, and rules:: in
// the macro resolves to ctl_ng::actions::rules.
OSTEL_RULE_STORE_DEFINE(user_rules, rules::Mailbox)
}  // namespace ctl_ng::actions

#undef OSTEL_RULE_STORE_DEFINE
