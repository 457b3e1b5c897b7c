#include "plugins/modules/userdb/jsonfile/web/pages.h"

namespace plugins::modules::userdb::jsonfile::web {

const std::unordered_map<std::string_view, actionFunc>& Actions() {
  static const std::unordered_map<std::string_view, actionFunc> actions = {};
  return actions;
}

}  // namespace plugins::modules::userdb::jsonfile::web
