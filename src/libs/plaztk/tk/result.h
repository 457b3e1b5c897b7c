// The page result every console page and plugin control panel returns; the console's page
// skeleton turns it into the whole document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/plaztk/elements/elements.h"

namespace plaztk::tk {

// A console action posted by a button, with its form parameters.
struct BackAction {
  std::string Action;
  elements::Params Args;
};

// A sidebar entry below the main menu: posts Action with "sub_action" = SubAction.
struct SubMenu {
  std::string Title;
  std::string Action;
  std::string SubAction;
  elements::Params SubParams;
};

struct Result {
  // Plain text: escaped where it is shown (the browser title and the title paragraph).
  std::string Title;
  elements::El Block;
  // Optional; placed at the end of the head, the script before the style.
  elements::El Script;
  elements::El CSS;
  std::vector<tk::SubMenu> SubMenu;
  // The page's own controls, placed in the sidebar list as they are.
  elements::Els Controls;
  std::optional<tk::BackAction> BackAction;
};

}  // namespace plaztk::tk
