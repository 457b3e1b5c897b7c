// Folder names, hierarchy operations, selection, STATUS and LIST/LSUB over the in-memory
// storage.
#include <gtest/gtest.h>

#include "libs/helpers/imap_utf7.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/mbox/names.h"
#include "mailengine/mbox/testing/mem_storage.h"

namespace mailengine::mbox {
namespace {

using namespace osteltypes;
using testing::EngineEnv;
using testing::MemFolder;
using testing::MemStorage;
using StrList = std::vector<std::string>;

class FoldersTest : public testing::MemEngineTest {
 protected:
  // Roles and folders are set before Open so that the session sees them.
  FoldersTest() {
    box_->roles = {{"Sent", "Sent"}, {"Trash", "Trash"}};
    for (const char* f : {"Sent", "Trash", "A", "A.B", "A.B.C", "Work", "Workshop", "Workshop.x"})
      box_->Add(f);
    Open();
  }
};

TEST_F(FoldersTest, NamesAreNormalisedAndCheckedOnEveryPath) {
  // Outer separators are dropped, and a first level spelled inbox in any case becomes INBOX, while
  // a later level such as Work.inbox is left alone. A level made only of a space is valid, unlike
  // an empty level, and modified UTF-7 names pass through unchanged.
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"inbox", "INBOX"},
      {".Inbox.", "INBOX"},
      {"InBox.Work", "INBOX.Work"},
      {"Work.inbox", "Work.inbox"},
      {"a/b", nullptr},
      {".", nullptr},
      {"...", nullptr},
      {"A..B", nullptr},
      {"A.\x01", nullptr},
      {"a|b", nullptr},
      {"A. .B", "A. .B"},
      {"&BB4EQgQ,BDsEMA-", "&BB4EQgQ,BDsEMA-"},
  };
  for (const auto& tc : cases) {
    // Normalise first, then validate with "." as the separator, the same order storeInto uses.
    std::string n = m_->NormalizeFolderName(tc.in);
    EXPECT_EQ(ValidName(n, "."), tc.want != nullptr) << tc.in;
    if (tc.want) {
      EXPECT_EQ(n, tc.want) << tc.in;
    }
  }
  // The rule holds for every operation that takes a name.
  for (const char* bad : {"a/b", "..", "A..B"}) {
    EXPECT_TRUE(Is(m_->AddFolder(c_, bad), ErrImapMailboxInvalidName)) << bad;
    EXPECT_TRUE(Is(m_->RemoveFolder(c_, bad), ErrImapMailboxInvalidName)) << bad;
    EXPECT_TRUE(Is(m_->RenameFolder(c_, "Work", bad), ErrImapMailboxInvalidName)) << bad;
    EXPECT_TRUE(Is(m_->SelectFolder(c_, bad, false).error(), ErrImapMailboxInvalidName)) << bad;
    EXPECT_TRUE(Is(m_->FolderStatus(c_, bad, {"MESSAGES"}).error(), ErrImapMailboxInvalidName));
    EXPECT_TRUE(Is(m_->SubscribeFolder(c_, bad), ErrImapMailboxInvalidName)) << bad;
  }
}

TEST_F(FoldersTest, InvalidNamesSayWhatIsWrong) {
  struct Case {
    std::string name;
    const char* fault;
  } cases[] = {
      {".", "Name is only the hierarchy separator \".\""},
      {"..", "Name is only the hierarchy separator \".\""},
      {std::string("a\0b", 3), "Name has a NUL byte"},
      {"A.\x01", "Name has a control character"},
      {"a/b", "Name has one of (/)"},
      {"A..B", "Name has an empty level between two separators"},
      {"a|b", "Name has \"|\""},
  };
  for (const auto& tc : cases) {
    Error e = m_->AddFolder(c_, tc.name);
    EXPECT_TRUE(Is(e, ErrImapMailboxInvalidName)) << tc.fault;
    // InvalidNameFault gives the readable reason carried by the error.
    EXPECT_EQ(InvalidNameFault(e), tc.fault);
  }
}

TEST_F(FoldersTest, CreateMakesMissingAncestors) {
  // inbox collides with INBOX regardless of case.
  EXPECT_TRUE(Is(m_->AddFolder(c_, "inbox"), ErrImapMailboxNameExists));
  EXPECT_TRUE(Is(m_->AddFolder(c_, "Work"), ErrImapMailboxNameExists));
  // inbox.Work is normalised to INBOX.Work, a new name distinct from Work.
  ASSERT_FALSE(m_->AddFolder(c_, "inbox.Work"));
  // The trailing separator is dropped, and the missing ancestors X and X.Y are created too.
  ASSERT_FALSE(m_->AddFolder(c_, "X.Y.Z."));
  auto list = m_->ListMboxFolders(c_);
  ASSERT_TRUE(list);
  // New folders are listed after the existing ones, in creation order, so the last four entries
  // are the additions.
  StrList tail(list->end() - 4, list->end());
  EXPECT_EQ(tail, (StrList{"INBOX.Work", "X", "X.Y", "X.Y.Z"}));
}

TEST_F(FoldersTest, DeleteRefusesSystemNonEmptyAndParentFolders) {
  // Work holds a message, so it counts as non-empty.
  box_->Put("Work", "Subject: x\r\n\r\nbody");
  box_->Add("Q.B.C");
  struct Case {
    const char* name;
    Error want;
  } cases[] = {
      {"INBOX", ErrImapMailboxSystemFolder},
      {"Sent", ErrImapMailboxSystemFolder},
      {"Nope", ErrImapMailboxNameDoesNotExists},
      {"Work", ErrImapMailboxNotEmpty},
      {"A", ErrImapMailboxHasSubfolder},
      // B is a middle element of Q.B.C: refused as well.
      {"B", ErrImapMailboxNameDoesNotExists},
  };
  for (const auto& tc : cases) EXPECT_TRUE(Is(m_->RemoveFolder(c_, tc.name), tc.want)) << tc.name;
  // With B now present, deleting it is refused as having subfolders while Q.B.C exists.
  box_->Add("B");
  EXPECT_TRUE(Is(m_->RemoveFolder(c_, "B"), ErrImapMailboxHasSubfolder));

  // Deleting the selected folder leaves nothing selected.
  ASSERT_TRUE(m_->SelectFolder(c_, "A.B.C", false));
  ASSERT_FALSE(m_->RemoveFolder(c_, "A.B.C"));
  EXPECT_EQ(m_->Selected(), nullptr);
  EXPECT_EQ(box_->folders.count("A.B.C"), 0u);
}

TEST_F(FoldersTest, RenameMovesDescendantsAndKeepsTheSelection) {
  box_->Put("A.X", "x");
  ASSERT_TRUE(m_->SelectFolder(c_, "A.X", false));
  // The rename carries A's descendants along and creates the missing ancestor C.
  ASSERT_FALSE(m_->RenameFolder(c_, "A", "C.D"));
  auto list = *m_->ListMboxFolders(c_);
  for (const char* gone : {"A", "A.B", "A.B.C", "A.X"})
    EXPECT_EQ(std::count(list.begin(), list.end(), gone), 0) << gone;
  for (const char* now : {"C", "C.D", "C.D.B", "C.D.B.C", "C.D.X"})
    EXPECT_EQ(std::count(list.begin(), list.end(), now), 1) << now;
  ASSERT_NE(m_->Selected(), nullptr);
  // The selected folder object now reports the new name.
  EXPECT_EQ(m_->Selected()->GetName(c_), "C.D.X");
  // The session's numbering goes on under the new name.
  auto fetched = m_->Fetch(c_, "1", "UID", false);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE((*fetched)->Next(c_));

  // Collisions with INBOX are found in any case, renaming a folder onto itself counts as an
  // existing name, and INBOX and role folders cannot be renamed.
  struct Case {
    const char* from;
    const char* to;
    Error want;
  } cases[] = {
      {"Work", "Workshop", ErrImapMailboxNameExists},
      {"Work", "inbox", ErrImapMailboxNameExists},
      {"Work", "Work", ErrImapMailboxNameExists},
      {"INBOX", "Old", ErrImapMailboxSystemFolder},
      {"Trash", "Bin", ErrImapMailboxSystemFolder},
      {"Nope", "X", ErrImapMailboxNameDoesNotExists},
  };
  for (const auto& tc : cases)
    EXPECT_TRUE(Is(m_->RenameFolder(c_, tc.from, tc.to), tc.want)) << tc.from << "->" << tc.to;
}

TEST_F(FoldersTest, SubscriptionsProtectSystemFolders) {
  ASSERT_FALSE(m_->SubscribeFolder(c_, "Work"));
  // A second subscribe fails instead of being ignored.
  EXPECT_TRUE(Is(m_->SubscribeFolder(c_, "Work"), ErrImapMailboxAlreadySubscribed));
  EXPECT_TRUE(Is(m_->SubscribeFolder(c_, "Nope"), ErrImapMailboxNameDoesNotExists));
  // INBOX and folders with a role cannot be unsubscribed.
  EXPECT_TRUE(Is(m_->UnsubscribeFolder(c_, "inbox"), ErrImapMailboxSystemFolder));
  EXPECT_TRUE(Is(m_->UnsubscribeFolder(c_, "Trash"), ErrImapMailboxSystemFolder));
  // Work and A both exist, but only Work was subscribed.
  EXPECT_TRUE(Is(m_->UnsubscribeFolder(c_, "A"), ErrImapMailboxNotSubscribed));
  ASSERT_FALSE(m_->UnsubscribeFolder(c_, "Work"));
  EXPECT_TRUE(box_->subscribed.empty());
}

TEST_F(FoldersTest, SelectExamineAndStatus) {
  // The first INBOX message is seen; the second is not.
  box_->Put("INBOX", "a", {"\\Seen"});
  box_->Put("INBOX", "b");
  box_->Put("Work", "ccc");

  // SELECT of "inbox" is the INBOX object itself; Close closes it once.
  auto info = m_->SelectFolder(c_, "inbox", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(m_->Selected(), m_->Inbox());
  // In SELECT, Unseen is the sequence number of the first unseen message, 2 here, not a count.
  EXPECT_EQ(info->Exists, 2u);
  EXPECT_EQ(info->Unseen, 2u);
  EXPECT_EQ(info->Recent, 2u);
  // The two messages hold UIDs 1 and 2, so the next UID is 3.
  EXPECT_EQ(info->Uidnext, 3u);
  // A failed SELECT keeps the previous selection.
  EXPECT_TRUE(Is(m_->SelectFolder(c_, "Nope", false).error(), ErrImapMailboxNameDoesNotExists));
  EXPECT_EQ(m_->Selected(), m_->Inbox());

  st_->shared_root = "Общие";
  // The shared root is added under its IMAP modified UTF-7 form, and selecting it is refused.
  const std::string root = helpers::ToImap4Utf7(st_->shared_root);
  box_->Add(root);
  EXPECT_TRUE(Is(m_->SelectFolder(c_, root, false).error(), ErrImapMailboxSharedFolderRoot));
  st_->shared_root.clear();

  // EXAMINE opens the folder read-only; a later SELECT of the same folder is read-write.
  ASSERT_TRUE(m_->ExamineFolder(c_, "Work"));
  EXPECT_TRUE(m_->Selected()->IsReadOnly(c_));
  ASSERT_TRUE(m_->SelectFolder(c_, "Work", false));
  EXPECT_FALSE(m_->Selected()->IsReadOnly(c_));

  auto st = m_->FolderStatus(c_, "INBOX", {"UIDNEXT", "MESSAGES"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Uidnext, 3u);
  EXPECT_EQ(st->Exists, 2u);
  // Items that were not asked for stay zero.
  EXPECT_EQ(st->Unseen + st->Recent + st->Uidvalidity + st->Deleted + st->Size, 0u);
  st_->deleted_count = 4;
  // The unknown item BOGUS is ignored. In STATUS, Unseen is a count, Size is the byte length of
  // the one three-byte message, and Deleted comes from the storage's deleted count.
  st = m_->FolderStatus(c_, "Work", {"UNSEEN", "SIZE", "DELETED", "BOGUS"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Unseen, 1u);
  EXPECT_EQ(st->Size, 3u);
  EXPECT_EQ(st->Deleted, 4u);

  // Closing and destroying the session leaves no storage object open, INBOX included.
  m_->Close(c_);
  m_.reset();
  EXPECT_EQ(box_->open_objects, 0);
}

// LIST and LSUB over: INBOX, Sent, Trash, A, A.B, A.B.C, Work, Workshop, Workshop.x, and
// the folders each case adds.
TEST_F(FoldersTest, ListAndLsubPatterns) {
  box_->Add("INBOX.Sub");
  box_->Add("my folder");
  box_->Add("say \"hi\"");
  // Gone is subscribed but does not exist, so LSUB never lists it.
  box_->subscribed = {"INBOX", "Sent", "A.B", "my folder", "Gone"};
  using Entries = std::vector<ListEntry>;
  const std::string dot = "\".\"";
  struct Case {
    // The reference only filters by prefix, and the pattern must match the whole name. So
    // reference A. with % finds nothing, because A.B holds a separator, while * finds A.B and
    // A.B.C; ? is literal, so W?rk matches nothing.
    const char* ref;
    const char* pattern;
    // LSUB entries keep role flags but carry no children flags; an empty pattern gives LIST one
    // \Noselect root entry and LSUB none. Names with spaces or quotes come back quoted, with inner
    // quotes escaped.
    bool lsub;
    Entries want;
  } cases[] = {
      {"", "", false, {{{"\\Noselect"}, dot, "\"\""}}},
      {"", "nomatch*", false, {}},
      {"", "", true, {}},
      {"",
       "%",
       false,
       {{{"\\HasChildren"}, dot, "INBOX"},
        {{"\\HasNoChildren", "\\Sent"}, dot, "Sent"},
        {{"\\HasNoChildren", "\\Trash"}, dot, "Trash"},
        {{"\\HasChildren"}, dot, "A"},
        {{"\\HasNoChildren"}, dot, "Work"},
        {{"\\HasChildren"}, dot, "Workshop"},
        {{"\\HasNoChildren"}, dot, "\"my folder\""},
        {{"\\HasNoChildren"}, dot, "\"say \\\"hi\\\"\""}}},
      {"", "A.%", false, {{{"\\HasChildren"}, dot, "A.B"}}},
      {"", "A.*", false, {{{"\\HasChildren"}, dot, "A.B"}, {{"\\HasNoChildren"}, dot, "A.B.C"}}},
      {"", "inbox", false, {}},
      {"\"\"", "\"INBOX\"", false, {{{"\\HasChildren"}, dot, "INBOX"}}},
      // The reference matches a leading part; the pattern the whole name.
      {"Work",
       "*",
       false,
       {{{"\\HasNoChildren"}, dot, "Work"},
        {{"\\HasChildren"}, dot, "Workshop"},
        {{"\\HasNoChildren"}, dot, "Workshop.x"}}},
      {"A.", "%", false, {}},
      {"A.", "*", false, {{{"\\HasChildren"}, dot, "A.B"}, {{"\\HasNoChildren"}, dot, "A.B.C"}}},
      {"", "W?rk", false, {}},
      {"",
       "*",
       true,
       {{{}, dot, "INBOX"},
        {{"\\Sent"}, dot, "Sent"},
        {{}, dot, "A.B"},
        {{}, dot, "\"my folder\""}}},
      {"", "A%", true, {}},
  };
  for (const auto& tc : cases) {
    auto got = tc.lsub ? m_->ListSubscribedFolders(c_, tc.ref, tc.pattern)
                       : m_->ListFolders(c_, tc.ref, tc.pattern);
    ASSERT_TRUE(got) << tc.ref << " " << tc.pattern;
    EXPECT_EQ(*got, tc.want) << (tc.lsub ? "LSUB " : "LIST ") << tc.ref << " " << tc.pattern;
  }

  // "*" lists INBOX first, then every folder in the storage's order.
  auto all = m_->filterFolders(c_, "", "*");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front(), "INBOX");
  EXPECT_EQ(StrList(all->begin() + 1, all->end()), box_->order);
}

// Characters other than % and * are literal, even ones that are special in regular expressions.
TEST(ListPattern, SpecialCharactersMatchOnlyThemselves) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* sep;
    bool want;
  } cases[] = {
      {"a.b", "axb", "/", false},        {"a.b", "a.b", "/", true}, {"a+b", "aab", ".", false},
      {"(a)", "(a)", ".", true},         {"[a]", "a", ".", false},  {"a?", "ab", ".", false},
      {"%", "a.b", ".", false},          {"%", "a.b", "/", true},   {"*", "", ".", true},
      {"a*b*c", "a.x.b.y.c", ".", true}, {"a%c", "abc", ".", true}, {"a%c", "a.c", ".", false},
  };
  // With separator "/", % matches "a.b" because "." is then an ordinary character; "a%c" matches
  // "abc" but not "a.c".
  for (const auto& tc : cases)
    EXPECT_EQ(MatchPattern(tc.pattern, tc.name, tc.sep), tc.want) << tc.pattern << " " << tc.name;
  // Many stars cost no more than the table: this returns at once.
  std::string stars(2000, '*');
  // Two thousand stars against 200 characters end promptly with no match, since the name holds no
  // 'x'.
  EXPECT_FALSE(MatchPattern(stars + "x", std::string(200, 'a'), "."));
}

TEST_F(FoldersTest, StorageFailuresAreReturned) {
  box_->fail["ListFolders"] = commerr::New("disk gone");
  // Storage errors come back with their own text.
  EXPECT_EQ(commerr::UnTrace(m_->ListFolders(c_, "", "*").error()).Text(), "disk gone");
  // AddFolder also depends on the folder listing, so it fails with the same text.
  EXPECT_EQ(commerr::UnTrace(m_->AddFolder(c_, "New")).Text(), "disk gone");
  box_->fail.clear();
  box_->fail["AddFolder"] = commerr::New("no space");
  // Ancestors made before a failure stay; here the first step fails.
  EXPECT_EQ(commerr::UnTrace(m_->AddFolder(c_, "N.O")).Text(), "no space");
  // An address without '@' cannot open a mailbox.
  EXPECT_TRUE(Is(MBox::New(c_, "nobody").error(), ErrMboxAddressWithoutAt));
}

}  // namespace
}  // namespace mailengine::mbox
