// The settings-database suite run against both plugins.
#include "plugins/modules/settingsdb/pgsql/settingsdb_suite.h"

namespace plugins::modules::settingsdb::suite {
namespace {

struct BackendNames {
  template <class B>
  static std::string GetName(int) {
    return B::kKind == Kind::kPgsql ? "Pgsql" : "Sqlite";
  }
};

using Backends = ::testing::Types<SqliteBackend, PgsqlBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(BothDatabases, SettingsDbSuite, Backends, BackendNames);

}  // namespace
}  // namespace plugins::modules::settingsdb::suite
