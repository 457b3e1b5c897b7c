#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using testenv::kDomain;
using testenv::kPfx;
using Messages = testenv::MailDb;

TEST(TruncateString, Table) {
  const std::string cyr = "абвгдежзий";  // ten two-byte letters
  struct Case {
    std::string in;
    int64_t length;
    std::string want;
  } cases[] = {
      {"abcdefgh", 6, "abc"},   {"abcdef", 6, "abc"},      {"ab", 6, "ab"},
      {"abcdefgh", 5, "ab"},    {"abcdefgh", 0, ""},       {"abcdefgh", -3, ""},
      {"", 10, ""},             {cyr, 10, "абвг"},         {"abc", 4, "a"},
      {"\xff\xfe" "abc", 5, "\xEF\xBF\xBD"},            // invalid bytes become U+FFFD
      {"a\xC3", 100, "a\xEF\xBF\xBD"},                     // cut sequence at the end
      {"\xF0\x9F\x98\x80xyz", 6, "\xF0\x9F\x98\x80"},      // a 4-byte character whole
      // ASCII is scanned a word (8 bytes) at a time: the bound and the faults inside a word.
      {std::string(20, 'x'), 15, std::string(12, 'x')},
      {std::string(20, 'x'), 12, std::string(9, 'x')},
      {std::string(20, 'x'), 18, std::string(15, 'x')},
      {std::string(16, 'x'), 20, std::string(16, 'x')},
      {std::string(9, 'x') + "\xff" + std::string(9, 'y'), 100,
       std::string(9, 'x') + "\xEF\xBF\xBD" + std::string(9, 'y')},
      {std::string(7, 'x') + "й" + std::string(9, 'y'), 14, std::string(7, 'x') + "йyy"},
      {cyr + std::string(9, 'z') + "\xF0\x9F\x98\x80", 100,
       cyr + std::string(9, 'z') + "\xF0\x9F\x98\x80"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(truncateString(k.in, k.length), k.want) << k.in << " " << k.length;
    std::string kept = k.in;
    truncateInPlace(kept, k.length);
    EXPECT_EQ(kept, k.want) << k.in << " " << k.length;
  }
}

TEST_F(Messages, StoredWholeAndReadBack) {
  Mailbox(kPfx, {"INBOX"});
  std::string body = "Subject: x\r\n\r\n";
  body += std::string("\0\x01\x80\xff", 4);
  for (int i = 0; i < 256; ++i) body += char(i);
  ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000123, int64_t(body.size()),
                      {"\\Seen", "$Custom", "\\flagged"}, {"Привет", std::string("ми\0р", 7)},
                      {{}, {1}, {2, 1}},
                      {{{"Subject", "=?utf-8?B?0J/RgNC40LLQtdGC?=", "Привет"}, {"To", "a@b", "a@b"}},
                       {{"Content-Type", "text/plain", "text/plain"}},
                       {{"Content-Type", "text/html", "text/html"}}},
                      "(envelope)", "(struct)", "(struct ext)", body));
  auto row = Sql(fmt::format("select m.id, m.date, m.size, p.data, f.flags::text "
                             "from \"{0}_message\" m join \"{0}_message_payload\" p on p.message_id = m.id "
                             "join \"{0}_message_flag\" f on f.message_id = m.id",
                             kPfx));
  ASSERT_EQ(row.Rows(), 1);
  const uint64_t uid = uint64_t(*row.Int(0, 0));
  EXPECT_EQ(*row.Int(0, 1), 1700000123);
  EXPECT_EQ(*row.Int(0, 2), int64_t(body.size()));
  EXPECT_EQ(*row.Bytes(0, 3), body);
  // The caller's order; the new flag is found by name.
  const int64_t custom = Count(fmt::format("select id from \"{}_flag\" where name = '$Custom'", kPfx));
  EXPECT_EQ(row.Text(0, 4), fmt::format("{{6,{},1}}", custom));
  auto hdr = Sql(fmt::format("select section::text, name, raw_value, ts_field::text "
                             "from \"{}_message_header\" order by id", kPfx));
  ASSERT_EQ(hdr.Rows(), 4);
  EXPECT_EQ(hdr.Text(0, 0), "{}");
  EXPECT_EQ(hdr.Text(0, 2), "=?utf-8?B?0J/RgNC40LLQtdGC?=");
  EXPECT_EQ(hdr.Text(0, 3), "'привет':1");
  EXPECT_EQ(hdr.Text(2, 0), "{1}");
  EXPECT_EQ(hdr.Text(3, 0), "{2,1}");
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_part_tsvector\" "
                              "where ts_field @@ to_tsquery('russian', 'мир')", kPfx)), 1);
  EXPECT_EQ(*GetMsgEnvel(c, *pools, kDomain, kPfx, uid), "(envelope)");
  auto bs = GetMsgBodyStruct(c, *pools, kDomain, kPfx, uid);
  EXPECT_EQ(bs->Struct, "(struct)");
  EXPECT_EQ(bs->StructExt, "(struct ext)");
  EXPECT_EQ(*GetMsgTimestamp(c, *pools, kDomain, kPfx, uid), 1700000123);

  // A message without envelope and bodystructure rows, and a UID that names nothing.
  Sql(fmt::format("delete from \"{}_envelope\"", kPfx));
  Sql(fmt::format("delete from \"{}_bodysrtucture\"", kPfx));
  EXPECT_FALSE(GetMsgEnvel(c, *pools, kDomain, kPfx, uid));
  auto none = GetMsgBodyStruct(c, *pools, kDomain, kPfx, uid);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Struct + none->StructExt, "");
  EXPECT_FALSE(GetMsgTimestamp(c, *pools, kDomain, kPfx, uid + 100));

  // An empty flag list still gets its row.
  ASSERT_FALSE(Add(kPfx, "INBOX", {}));
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_flag\" where flags = '{{}}'", kPfx)), 1);
}

// A short text is vectorised with the message's rows, a long one before them: either way the
// stored vector is the one the server makes of the text, and SEARCH finds its words.
TEST_F(Messages, SearchVectorOfShortAndLongText) {
  Mailbox(kPfx, {"INBOX"});
  std::string longText;
  for (int i = 0; longText.size() < 40000; ++i)
    longText += fmt::format("кошки спят O'Brien back\\slash {} ", i);
  for (const std::string& text : {std::string("Кошки спят O'Brien"), longText}) {
    ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000, 10, {}, {text}, {{}}, {{}},
                        "(env)", "(body)", "(ext)", "x"));
    auto row = Sql(fmt::format("select ts_field = to_tsvector('russian', $1), "
                               "ts_field @@ plainto_tsquery('russian', 'кошки спят o''brien') "
                               "from \"{}_message_part_tsvector\" order by id desc limit 1",
                               kPfx),
                   {text});
    ASSERT_EQ(row.Rows(), 1) << text.size();
    EXPECT_EQ(row.Text(0, 0), "t") << text.size();
    EXPECT_EQ(row.Text(0, 1), "t") << text.size();
  }
}

// A header value longer than the server can make a vector of still lets the message be
// stored, and SEARCH finds the words at its start.
TEST_F(Messages, AHeaderTooLongForAVectorIsSearchedByItsStart) {
  Mailbox(kPfx, {"INBOX"});
  std::string value;
  for (int i = 0; value.size() < (1 << 20) + (256 << 10); ++i) value += fmt::format("w{:08} ", i);
  ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000, 10, {}, {"hello"}, {{}},
                      {{{"Subject", "short", "short"}, {"X-Long", "raw", value}}}, "(env)",
                      "(body)", "(ext)", "x"));
  auto found =
      Sql(fmt::format("select string_agg(name || ' ' || (ts_field @@ plainto_tsquery("
                      "'russian', 'w00000001'))::text, ',' order by id) from "
                      "\"{}_message_header\"",
                      kPfx));
  ASSERT_EQ(found.Rows(), 1);
  EXPECT_EQ(found.Text(0, 0), "Subject false,X-Long true");
}

// Short distinct tokens make a vector larger than their text: a text within the bound on
// texts whose vector is over the server's limit (1 MiB of lexemes and positions) is stored,
// with a vector of its start that fits, whether or not it has blanks to cut at.
TEST_F(Messages, ATextWhoseVectorIsTooLongIsStoredAndSearchedByItsStart) {
  Mailbox(kPfx, {"INBOX"});
  const std::string cyr = "абвгдежзийклмнопрстуфхцчшщыэюя";
  uint64_t seed = 1;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  auto text = [&](const std::string& sep, auto token) {
    std::string t;
    while (t.size() < (1 << 20) - 64) t += token() + sep;
    return t;
  };
  const std::string texts[] = {
      text(" ", [&] { return fmt::format("{:016x}{:016x}", next(), next()); }),
      // Cyrillic words with no blank between them.
      text(",", [&] {
        std::string w;
        for (int i = 0; i < 5; ++i) w += cyr.substr((next() >> 33) % (cyr.size() / 2) * 2, 2);
        return w;
      }),
  };
  for (const std::string& t : texts) {
    ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000, 10, {}, {t}, {{}}, {{}},
                        "(env)", "(body)", "(ext)", "x"));
    const std::string first = t.substr(0, t.find_first_of(" ,"));
    auto row = Sql(fmt::format("select ts_field @@ plainto_tsquery('russian', $1), "
                               "length(ts_field) > 1000 from \"{}_message_part_tsvector\" "
                               "order by id desc limit 1",
                               kPfx),
                   {first});
    ASSERT_EQ(row.Rows(), 1);
    EXPECT_EQ(row.Text(0, 0), "t") << first;
    EXPECT_EQ(row.Text(0, 1), "t") << first;
  }
  EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, "INBOX"), 2u);
}

// Bodies and text vectors are stored with lz4 from the table set's migration on. A message
// stored before keeps the method it was stored with, and reads back and is searched as one
// stored after.
TEST_F(Messages, ABodyStoredBeforeTheLz4MigrationReadsAndSearchesAsANewOne) {
  Mailbox(kPfx, {"INBOX"});
  // The table set as it was: the server's default method, the version before.
  Sql(fmt::format("alter table \"{}_message_payload\" alter column data set compression default",
                  kPfx));
  Sql(fmt::format(
      "alter table \"{}_message_part_tsvector\" alter column ts_field set compression default",
      kPfx));
  Sql(fmt::format("update \"{}_schema_migrations\" set version = version - 1", kPfx));
  std::string body = "Subject: cats\r\n\r\n", text;
  for (int i = 0; body.size() < 100000; ++i) {
    body += fmt::format("{}{}\r\n", i % 10, std::string(79, 'X'));
    text += fmt::format("кошки спят верблюжонок{} ", i);
  }
  auto store = [&] {
    ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000, int64_t(body.size()), {},
                        {text}, {{}}, {{{"Subject", "cats", "cats"}}}, "(env)", "(body)", "(ext)",
                        body));
  };
  store();
  ASSERT_FALSE(migrate::MboxMigrate(c, ::pgsql::ConnInfo(db_->params()), kPfx));
  store();
  auto rows =
      Sql(fmt::format("select pg_column_compression(p.data), p.data, "
                      "t.ts_field = to_tsvector('russian', $1), "
                      "t.ts_field @@ plainto_tsquery('russian', 'кошки спят верблюжонок123') "
                      "from \"{0}_message\" m "
                      "join \"{0}_message_payload\" p on p.message_id = m.id "
                      "join \"{0}_message_part_tsvector\" t on t.message_id = m.id "
                      "order by m.id",
                      kPfx),
          {text});
  ASSERT_EQ(rows.Rows(), 2);
  EXPECT_EQ(rows.Text(0, 0), "pglz");
  EXPECT_EQ(rows.Text(1, 0), "lz4");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*rows.Bytes(i, 1), body) << i;
    EXPECT_EQ(rows.Text(i, 2), "t") << i;
    EXPECT_EQ(rows.Text(i, 3), "t") << i;
  }
}

TEST_F(Messages, CountsAndFirstUnseen) {
  Mailbox(kPfx, {"INBOX", "All", "Empty"});
  for (const auto& flags : std::vector<std::vector<std::string>>{
           {"\\Seen"}, {}, {"\\Deleted"}, {"\\Seen", "\\Deleted"}})
    ASSERT_FALSE(Add(kPfx, "INBOX", flags));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Add(kPfx, "All", {"\\SEEN"}));
  // A message left without its flag row counts as flagless.
  Sql(fmt::format("delete from \"{}_message_flag\" where message_id = 2", kPfx));
  struct Case {
    std::string folder;
    uint64_t count, unseen, first, deleted;
  } cases[] = {{"INBOX", 4, 2, 2, 2}, {"All", 2, 0, 0, 0}, {"Empty", 0, 0, 0, 0}, {"Missing", 0, 0, 0, 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, k.folder), k.count) << k.folder;
    EXPECT_EQ(*GetUnseenCount(c, *pools, kDomain, kPfx, k.folder), k.unseen) << k.folder;
    EXPECT_EQ(*GetFirstUnseenNum(c, *pools, kDomain, kPfx, k.folder), k.first) << k.folder;
    EXPECT_EQ(*GetDeletedCount(c, *pools, kDomain, kPfx, k.folder), k.deleted) << k.folder;
  }
  // Without the flags in the set, no message carries them and none lacks them.
  Sql(fmt::format("delete from \"{}_flag\"", kPfx));
  EXPECT_EQ(*GetUnseenCount(c, *pools, kDomain, kPfx, "INBOX"), 0u);
  EXPECT_EQ(*GetFirstUnseenNum(c, *pools, kDomain, kPfx, "INBOX"), 0u);
  EXPECT_EQ(*GetDeletedCount(c, *pools, kDomain, kPfx, "INBOX"), 0u);
}

TEST_F(Messages, AFailingStepLeavesNoRow) {
  Mailbox(kPfx, {"INBOX"});
  auto rows = [&] {
    int64_t n = 0;
    for (const char* t : {"message", "message_payload", "message_flag", "message_header",
                          "message_part_tsvector", "bodysrtucture"})
      n += Count(fmt::format("select count(*) from \"{}_{}\"", kPfx, t));
    return n;
  };
  EXPECT_TRUE(Add(kPfx, "NoSuchFolder", {"\\Seen"}));
  EXPECT_EQ(rows(), 0);
  Sql(fmt::format("drop table \"{}_envelope\"", kPfx));
  Error err = Add(kPfx, "INBOX", {"$NewFlag", "\\Seen"}, "<id@x>");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("envelope"), std::string::npos) << err.Text();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_flag\"", kPfx)), 6);
}

TEST_F(Messages, UidsAscendInTheOrderMessagesBecomeVisible) {
  // A delivery that waits for a new keyword that another transaction is creating, while a
  // second delivery to the folder goes through: a session that read the folder between the
  // two must never learn later of a UID below one it has seen.
  Mailbox(kPfx, {"INBOX"});
  auto other = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec(c, "begin"));
  ASSERT_TRUE(
      (*other)->Exec(c, fmt::format("insert into \"{}_flag\"(name) values ('$Pending')", kPfx)));
  std::atomic<bool> done = false;
  std::thread first([&] {
    EXPECT_FALSE(Add(kPfx, "INBOX", {"$Pending"}));
    done = true;
  });
  while (!done && Count("select count(*) from pg_stat_activity where datname = current_database() "
                        "and wait_event_type = 'Lock'") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(Add(kPfx, "INBOX", {}));
  auto uids = [&] {
    auto r = Sql(fmt::format("select id from \"{}_message\" order by id", kPfx));
    std::vector<int64_t> out;
    for (int i = 0; i < r.Rows(); ++i) out.push_back(*r.Int(i, 0));
    return out;
  };
  auto seen = uids();
  ASSERT_TRUE((*other)->Exec(c, "rollback"));
  first.join();
  auto after = uids();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(after.front(), seen.front());
}

TEST_F(Messages, MessagesStoredAtOnceAreEachKeptWholeAndABadOneFailsAlone) {
  Mailbox(kPfx, {"INBOX"});
  constexpr int kWriters = 12;
  std::vector<Error> errs(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // One envelope holds a NUL byte, which no statement may carry: that message fails.
        const std::string env = i == 5 ? std::string("(e\0v)", 5) : fmt::format("(env {})", i);
        errs[i] = AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000 + i, 10,
                         {i % 2 ? "$Odd" : "\\Seen", "$All"}, {"hello"}, {{}},
                         {{{"Subject", "s", fmt::format("s{}", i)}}}, env, "(b)", "(bs)",
                         fmt::format("body {:4}", i));
      });
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(bool(errs[i]), i == 5) << i;
  // Every stored message has its own rows: its date, payload, envelope and flags agree.
  auto rows = Sql(fmt::format(
      "select m.date - 1700000000, p.data, e.data, (select string_agg(f.name, ',' order by "
      "f.name) from unnest(mf.flags) u join \"{0}_flag\" f on f.id = u) from \"{0}_message\" m "
      "join \"{0}_message_payload\" p on p.message_id = m.id join \"{0}_envelope\" e on "
      "e.message_id = m.id join \"{0}_message_flag\" mf on mf.message_id = m.id order by m.id",
      kPfx));
  ASSERT_EQ(rows.Rows(), kWriters - 1);
  for (int r = 0; r < rows.Rows(); ++r) {
    const int i = int(*rows.Int(r, 0));
    EXPECT_EQ(*rows.Bytes(r, 1), fmt::format("body {:4}", i));
    EXPECT_EQ(rows.Text(r, 2), fmt::format("(env {})", i));
    EXPECT_EQ(rows.Text(r, 3), i % 2 ? "$All,$Odd" : "$All,\\Seen");
  }
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_header\"", kPfx)), kWriters - 1);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
