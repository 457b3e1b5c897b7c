// Posted rule forms: each input line is one field, "name<TAB>value". The fields go to the
// parser with each vocabulary; whatever arrives, parsing must not crash, and a rule it
// returns must build into a form again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ctl_ng/rules/address_rules_options/address_rules_options.h"
#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"
#include "ctl_ng/rules/rules_options/rules_options.h"

namespace form = ctl_ng::rules::form;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  form::Params posted;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t tab = line.find('\t');
    posted.emplace(line.substr(0, tab),
                   tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
  }
  static const form::Options vocabularies[] = {
      ctl_ng::rules::rules_options::GetOptions({{"Входящие", "INBOX"}, {"..Work", "INBOX.Work"}}),
      ctl_ng::rules::outgoing_rules_options::GetOptions({"staff"}, {"staff@example.com"}),
      ctl_ng::rules::address_rules_options::GetOptions(),
  };
  const ctx::Context c = ctx::Background();
  for (const auto& o : vocabularies) {
    form::Params args = posted;
    auto r = form::Parse(c, args, o);
    if (!r.Rule) {
      if (posted.contains("cond_op")) __builtin_trap();  // only a post without it fails
      continue;
    }
    if (r.Storable && !r.Message.empty()) __builtin_trap();
    (void)form::Builder(c, "/ctl", "process", "mail_domain", "example.com", 1, r.Rule, o)->Html(0);
  }
  return 0;
}
