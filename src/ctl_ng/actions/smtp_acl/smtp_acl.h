// The four SMTP access-list pages (white and black lists of client addresses and of senders)
// and the list-page machinery they share with the ban list: a filtered, paged listing with
// its add form, filter form and removal buttons. The filter text and the page number travel
// in the form fields "search" and "page"; the pages keep nothing of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::smtp_acl {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result WhiteListIPs(const ctx::Context& c, structs::Session& s, Params& p);
Result BlackListIPs(const ctx::Context& c, structs::Session& s, Params& p);
Result WhiteListEmails(const ctx::Context& c, structs::Session& s, Params& p);
Result BlackListEmails(const ctx::Context& c, structs::Session& s, Params& p);
Result WhitelistIP(const ctx::Context& c, structs::Session& s, Params& p);
Result BlacklistIP(const ctx::Context& c, structs::Session& s, Params& p);
Result WhitelistEmail(const ctx::Context& c, structs::Session& s, Params& p);
Result BlacklistEmail(const ctx::Context& c, structs::Session& s, Params& p);
Result UnWhitelistIP(const ctx::Context& c, structs::Session& s, Params& p);
Result UnBlacklistIP(const ctx::Context& c, structs::Session& s, Params& p);
Result UnWhitelistEmail(const ctx::Context& c, structs::Session& s, Params& p);
Result UnBlacklistEmail(const ctx::Context& c, structs::Session& s, Params& p);

// --- shared with the ban list -------------------------------------------------------------

inline constexpr int64_t kPageSize = 20;

// One page of a list and how many entries matched the filter.
struct Listing {
  std::vector<std::string> entries;
  int64_t total = 0;
};
using Lister = std::function<commerr::Result<Listing>(
    const ctx::Context&, const std::string& search, int64_t page, int64_t size)>;
using Remover =
    std::function<commerr::Error(const ctx::Context&, const std::string& entry,
                                 const std::string& search, int64_t page, int64_t size)>;

// The texts and actions that tell one list page from another.
struct ListKind {
  std::string_view title;
  std::string_view listAction;
  std::string_view addAction;  // empty: the page has no add form
  std::string_view removeAction;
  std::string_view field;       // "ip" or "email"
  std::string_view countFound;  // with "{}" for the total
  std::string_view countAll;
  std::string_view column;
  std::string_view rowButton;
  std::string_view placeholder;
  std::string_view askPage;
  std::string_view askAll;
  std::string_view tableClass;
};

// The list page on the fields "search" and "page" of p: an empty page is page 1, a negative
// one shows page 1, a page that is not a decimal number is the server error page.
Result ListPage(const ctx::Context& c, Params& p, const ListKind& kind, const Lister& list);
// Removes the posted entry, or the page that "search" and "page" describe (an empty "page"
// is every matching entry; a negative one removes nothing), then the list page on p less the
// entry field, or on no fields at all when freshList.
Result RemovePage(const ctx::Context& c, Params& p, const ListKind& kind, const Remover& remove,
                  const Lister& list, bool freshList);

// The decimal page number of text; empty text is emptyValue.
commerr::Result<int64_t> ParsePage(std::string_view text, int64_t emptyValue);

}  // namespace ctl_ng::actions::smtp_acl
