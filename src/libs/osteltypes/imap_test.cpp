// The folder and iterator interfaces are implementable as declared, and the engine's
// calling order for a FETCH (ask once, loop Next/Val, always Close) works over them.
#include "libs/osteltypes/imap.h"

#include <gtest/gtest.h>

#include "libs/osteltypes/io.h"
#include "libs/osteltypes/message_rw.h"

namespace osteltypes {
namespace {

using commerr::Error;
using commerr::Result;
using ctx::Context;

class FakeFetch final : public ImapFetchIter {
 public:
  explicit FakeFetch(std::vector<ImapNumText> items) : items_(std::move(items)) {}
  Error Close(const Context&) override {
    ++closed;
    return {};
  }
  bool Next(const Context&) override { return ++pos_ < static_cast<int>(items_.size()); }
  Result<ImapNumText> Val(const Context&) override {
    if (items_[pos_].num == 0) return commerr::Err(commerr::New("broken message"));
    return items_[pos_];
  }
  int closed = 0;

 private:
  std::vector<ImapNumText> items_;
  int pos_ = -1;
};

class FakeFolder final : public ImapFolder {
 public:
  std::shared_ptr<FakeFetch> fetch;
  Error AddFolder(const Context&, const std::string&) override { return {}; }
  Result<std::string> AddMsg(const Context&, const std::shared_ptr<MessageReaderWriter>&,
                             TimePoint) override {
    return std::string();
  }
  Result<uint64_t> CheckRecent(const Context&, bool) override { return uint64_t{0}; }
  Error Close(const Context&) override { return {}; }
  Error CopyTo(const Context&, const std::string&, int64_t, int64_t, int64_t,
               const std::shared_ptr<ImapFolder>&, bool) override {
    return {};
  }
  Result<std::vector<std::string>> ExistingFlags(const Context&) override {
    return std::vector<std::string>{"\\Seen"};
  }
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context&) override {
    return std::vector<uint64_t>{};
  }
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return uint64_t{2}; }
  ValueAndError<std::shared_ptr<ImapFetchIter>> GetFetchIter(const Context&, const std::string&,
                                                             const std::string&, bool) override {
    return {fetch, {}};
  }
  Result<uint64_t> GetFirstUnseenNum(const Context&) override { return uint64_t{0}; }
  Result<std::shared_ptr<ImapFolder>> GetFolder(const Context&, const std::string&) override {
    return std::shared_ptr<ImapFolder>(std::make_shared<FakeFolder>());
  }
  Result<TextMap> GetIMAPDefaultFolders(const Context&) override { return TextMap{}; }
  Result<ImapBodyTexts> GetMsgBodystructure(const Context&, const ImapMsgInfo&) override {
    return ImapBodyTexts{};
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, const ImapMsgInfo&) override {
    return std::string();
  }
  Result<TimePoint> GetMsgTime(const Context&, const ImapMsgInfo&) override { return TimePoint{}; }
  std::string GetName(const Context&) override { return "INBOX"; }
  Result<std::vector<RuleStruct>> GetParsedRules(const Context&) override {
    return std::vector<RuleStruct>{};
  }
  Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context&) override {
    return commerr::Err(commerr::New("no store"));
  }
  ValueAndError<std::shared_ptr<ImapSearchIter>> GetSearchIter(const Context&, const std::string&,
                                                               bool) override {
    return {};
  }
  ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> GetStoreIter(const Context&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  const std::string&, bool,
                                                                  bool) override {
    return {};
  }
  Result<std::shared_ptr<ImapSubscription>> GetSubscription(const Context&) override {
    return std::shared_ptr<ImapSubscription>();
  }
  Result<std::vector<std::string>> GetSystemFolders(const Context&) override {
    return std::vector<std::string>{"INBOX"};
  }
  Result<uint64_t> GetUidNext(const Context&) override { return uint64_t{3}; }
  Result<uint64_t> GetUidValidity(const Context&) override { return uint64_t{1}; }
  Result<uint64_t> GetUnseenCount(const Context&) override { return uint64_t{0}; }
  Result<int64_t> GetUsage(const Context&) override { return int64_t{0}; }
  bool IsReadOnly(const Context&) override { return false; }
  bool IsRecovery(const Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const Context&) override {
    return std::vector<std::string>{};
  }
  Error RemoveFolder(const Context&, const std::string&) override { return {}; }
  Error RenameFolder(const Context&, const std::string&, const std::string&) override { return {}; }
  Error SaveRules(const Context&, const std::vector<RuleStruct>&) override { return {}; }
  Error SetReadOnly(const Context&, bool) override { return {}; }
  bool Shared(const Context&) override { return false; }
};

// The engine's FETCH loop: the iterator is closed also after a failed Val.
std::vector<std::string> Fetch(ImapFolder& f, const Context& c) {
  std::vector<std::string> lines;
  auto it = f.GetFetchIter(c, "1:*", "FLAGS", false);
  if (!it.value) return lines;
  while (it.value->Next(c)) {
    auto v = it.value->Val(c);
    if (!v) break;
    lines.push_back("* " + std::to_string(v->num) + " FETCH (" + v->text + ")");
  }
  (void)it.value->Close(c);
  return lines;
}

TEST(ImapInterfaces, FetchLoopClosesTheIterator) {
  FakeFolder f;
  Context c;
  f.fetch =
      std::make_shared<FakeFetch>(std::vector<ImapNumText>{{1, "FLAGS (\\Seen)"}, {2, "FLAGS ()"}});
  EXPECT_EQ(Fetch(f, c),
            (std::vector<std::string>{"* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS ())"}));
  EXPECT_EQ(f.fetch->closed, 1);

  f.fetch = std::make_shared<FakeFetch>(std::vector<ImapNumText>{{1, "A"}, {0, ""}, {3, "C"}});
  EXPECT_EQ(Fetch(f, c), (std::vector<std::string>{"* 1 FETCH (A)"}));
  EXPECT_EQ(f.fetch->closed, 1);
}

}  // namespace
}  // namespace osteltypes
