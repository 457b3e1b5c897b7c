// The inbox of bob@d.test on a test domain, for the tests of the iterators.
#pragma once

#include "libs/helpers/bytes_reader_writer.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_env.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::testenv {

class PgInbox : public PgDomain {
 public:
  void SetUp() override {
    PgDomain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto f = boxes::GetInbox(c, pools, kRoot, kDomain, "bob");
    ASSERT_TRUE(f) << f.error().Text();
    inbox = *f;
    prefix = tools::GetPrefix("bob@d.test");
  }
  // date: the internal date in Unix seconds.
  void Add(const std::string& bytes, std::vector<std::string> flags = {},
           int64_t date = 1709253000) {
    auto rw = helpers::NewBytesReaderWriter(c, bytes);
    rw->SetFlags(std::move(flags));
    auto r = inbox->AddMsg(c, rw, osteltypes::TimePoint(std::chrono::seconds(date)));
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::shared_ptr<osteltypes::ImapFolder> inbox;
  std::string prefix;
};

}  // namespace plugins::modules::mailstorage::pgsql2::testenv
