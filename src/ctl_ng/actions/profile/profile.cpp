/*
 * Draws the mailbox user's landing page under /user_ctl. It first opens and closes the user's
 * mailbox, then stacks the dashboard's mail block as a table row. When the session has calendars
 * and books, the two DAV blocks follow as further rows. Any failure along the way returns
 * UserFail's framed error page.
 */
#include "ctl_ng/actions/profile/profile.h"

#include <fmt/format.h>

#include "ctl_ng/actions/dashboard/dashboard.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/tools.h"
#include "mailengine/mbox/mbox.h"

namespace ctl_ng::actions::profile {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

namespace {

constexpr std::string_view kUserCtlURI = "/user_ctl";

}  // namespace

Result UserFail(const ctx::Context& c, const commerr::Error& err) {
  tk::Result r = tools::TracedServerError(c, err);
  // The block is copied before r is moved into macros::Block.
  e::El block = r.Block;
  return macros::Block(kUserCtlURI, std::move(r), std::move(block));
}

Result Page(const ctx::Context& c, structs::Session& s, Params&) {
  // Opening the mailbox makes the storage create it when it does not exist yet.
  auto box = mailengine::mbox::MBox::New(c, s.User);
  if (!box) return UserFail(c, box.error());
  (*box)->Close(c);

  e::Els rows;
  auto mail = dashboard::GetMailBlock(c, s);
  if (!mail) return UserFail(c, mail.error());
  rows.push_back(std::move(*mail));
  if (s.HaveCalendarsAndBooks) {
    auto dav = dashboard::GetDavBlocks(c, s);
    if (!dav) return UserFail(c, dav.error());
    // The row order is mail, then the pair's first block, then its second.
    rows.push_back(std::move(dav->first));
    rows.push_back(std::move(dav->second));
  }
  tk::Result r;
  r.Title = fmt::format("Профиль пользователя: {}", s.User);
  return macros::Block(kUserCtlURI, std::move(r),
                       e::Div({}, e::Table({{"class", "table w-auto"},
                                            {"style", "margin-left: auto; margin-right: auto;"}},
                                           e::Tbody(std::move(rows)))));
}

}  // namespace ctl_ng::actions::profile
