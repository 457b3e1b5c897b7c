// Tests of the storage: a context whose settings database is in memory, with a mail domain's
// connection settings put in as the console would store them.
#pragma once

#include <memory>
#include <string>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/pgsql/conninfo.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

namespace plugins::modules::mailstorage::pgsql2::testing {

inline const std::string kRoot = "plugins|2|pgStorage";

class Settings {
 public:
  Settings() {
    cv->Settings = db;
    c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  void Domain(const std::string& d, const ::pgsql::ConnParams& p, int64_t max) {
    using settings::Key;
    db->Put(Key(kRoot, d, "User"), p.user);
    db->Put(Key(kRoot, d, "Pass"), p.password);
    db->Put(Key(kRoot, d, "Host"), p.host);
    db->Put(Key(kRoot, d, "Port"), int64_t(p.port));
    db->Put(Key(kRoot, d, "MboxesDb"), p.dbname);
    db->Put(Key(kRoot, d, "MaxConn"), max);
  }
  ctx::Context c;
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv = std::make_shared<osteltypes::CtxValuesStruct>();
};

}  // namespace plugins::modules::mailstorage::pgsql2::testing
