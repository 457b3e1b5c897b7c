// The page skeleton: turns a page result into the whole console document (head with the
// style sheet, icons and scripts; body with the sidebar menus beside the content; footer).
#pragma once

#include <string>
#include <string_view>

#include "ctl_ng/structs/session.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::macros {

using plaztk::elements::El;
using plaztk::elements::Els;

// Places the title (escaped) above content, and the separators and the back button
// "Назад" among the controls. ctlURI is "/ctl" or "/user_ctl".
plaztk::tk::Result Block(std::string_view ctlURI, plaztk::tk::Result result, El content);

// The whole administrator page ("/ctl", Menu) and mailbox-user page ("/user_ctl", UserMenu).
std::string Page(const structs::Session& s, const plaztk::tk::Result& result);
std::string UserPage(const structs::Session& s, const plaztk::tk::Result& result);

// The head; titleStr is plain text. scriptBlock and cssBlock may be null.
El Head(std::string_view titleStr, El scriptBlock, El cssBlock);
// The body with the fixed footer showing the server version.
El Body(Els bodyBlock);
El BodyWithoutFooter(El bodyBlock);

Els Menu(const plaztk::tk::Menu& m, const structs::Session& s);
Els UserMenu(const plaztk::tk::Menu& m, const structs::Session& s);
El Sidebar(Els menu, Els subMenu, Els controls);

// The version text shown in the footer.
std::string_view Version();

}  // namespace ctl_ng::macros
