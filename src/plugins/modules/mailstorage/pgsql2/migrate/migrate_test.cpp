/*
 * Integration tests of the migrations against a PostgreSQL server named by TEST_PG_* variables;
 * without those variables each fixture test is skipped. Each test gets a temporary database owned
 * by a fresh login role that is no superuser. Migrations run through conninfo as that role, while
 * the fixture's own connection, also as that role, inspects the catalog. The tests cover the
 * general set's final version and columns, the per-mailbox up, down and up-again cycle, the
 * mailbox routines, a dirty version after a failing file, concurrent runs, lock timeouts, refused
 * prefixes and the template renderer.
 */
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/template.h"

namespace plugins::modules::mailstorage::pgsql2::migrate {
namespace {

// 40 lower-case hex digits, so ValidPrefix accepts it. With a 25-byte suffix a name reaches 65
// bytes, which lets the tests see the server cut names to 63.
const std::string kPfx = "0123456789abcdef0123456789abcdef01234567";

class MailSchema : public ::testing::Test {
 protected:
  // Skipping in SetUp also skips the test body.
  void SetUp() override {
    auto server = ::pgsql::testing::ServerFromEnv();
    if (!server) GTEST_SKIP() << "TEST_PG_* not set";
    auto db = ::pgsql::testing::TempDatabase::Create(*server);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    admin_ = *server;
    // As in a deployment, the schema is made by a role that owns the database and is no
    // superuser (intarray is a trusted extension).
    role_ = "pg35_owner_" + db_->name();
    // The database's own parameters still name the administrative user here; only this connection
    // creates the role and hands it the database.
    auto admin = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_TRUE((*admin)->Exec(c, "create role \"" + role_ + "\" login nosuperuser"));
    ASSERT_TRUE((*admin)->Exec(c, "alter database \"" + db_->name() + "\" owner to \"" + role_ + "\""));
    ::pgsql::ConnParams owner = db_->params();
    owner.user = role_;
    conninfo = ::pgsql::ConnInfo(owner);
    auto conn = ::pgsql::Conn::Open(c, conninfo);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
  }
  // The connection and the database are released before the role, because a role that still owns a
  // database cannot be dropped.
  void TearDown() override {
    conn_.reset();
    db_.reset();
    // role_ is empty when SetUp skipped before naming it, and then there is nothing to drop.
    if (role_.empty()) return;
    // Reconnects with the server's parameters, since the temporary database may already be gone.
    auto admin = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(admin_));
    if (admin) (void)(*admin)->Exec(c, "drop role if exists \"" + role_ + "\"");
  }
  // The rows of sql, one line each, columns joined by "|".
  std::string Rows(const std::string& sql, const ::pgsql::Params& params = {}) {
    // A failed query is recorded as a test failure and gives "", so the comparison after it fails
    // too. NULLs print as "NULL", so an empty value such as an empty search vector stays
    // distinguishable.
    auto r = conn_->Exec(c, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    if (!r) return "";
    std::string out;
    for (int i = 0; i < r->Rows(); ++i) {
      for (int j = 0; j < r->Cols(); ++j) {
        if (j) out += "|";
        out += r->IsNull(i, j) ? "NULL" : std::string(r->Text(i, j));
      }
      out += "\n";
    }
    return out;
  }
  // Defaults name sequences, whose names the server may cut: left out with defaults false.
  std::string Columns(const std::string& like, bool defaults = true) {
    // The "C" collation makes the row order byte order on any server locale. Patterns go through
    // $1 with "\\_" where an underscore must match only itself.
    return Rows(
        std::string("select table_name, column_name, data_type, is_nullable") +
            (defaults ? ", coalesce(column_default, '') " : " ") +
        "from information_schema.columns where table_schema = current_schema() and "
        "table_name like $1 order by table_name collate \"C\", ordinal_position",
        {like});
  }
  // Lists relations as their relkind letter (i for index, r for table) and routines as f, each
  // "kind|name", sorted by kind then name.
  std::string Objects(const std::string& prefix) {
    return Rows(
        "select k, n from (select relkind::text as k, relname::text as n from pg_class where "
        "relnamespace = current_schema()::regnamespace and relname like $1 union all select 'f', "
        "proname::text from pg_proc where pronamespace = current_schema()::regnamespace and "
        "proname like $1) s order by k, n collate \"C\"",
        {prefix + "%"});
  }

  ctx::Context c = ctx::Background();
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
  ::pgsql::ConnParams admin_;
  std::string role_;
  std::unique_ptr<::pgsql::Conn> conn_;
  // The owner role's connection string, given to every migration call.
  std::string conninfo;
};

TEST_F(MailSchema, GeneralSetReachesItsLastVersionWithTheDocumentedColumns) {
  ASSERT_FALSE(GeneralMigrate(c, conninfo));
  // One row, version 39, not dirty.
  EXPECT_EQ(Rows("select version, dirty from schema_migrations"), "39|f\n");
  ASSERT_FALSE(GeneralMigrate(c, conninfo));  // no change is success
  // The shared folders' bodies and text vectors are compressed as a mailbox's own are.
  EXPECT_EQ(Rows("select attcompression from pg_attribute where (attrelid, attname) in "
                 "(('sh_fol_message_payload'::regclass, 'data'), "
                 "('sh_fol_message_part_tsvector'::regclass, 'ts_field'))"),
            "l\nl\n");
  EXPECT_EQ(Columns("cals_objects"),
            "cals_objects|id|bigint|NO|nextval('cals_objects_id_seq'::regclass)\n"
            "cals_objects|uid|text|NO|\n"
            "cals_objects|updated_at|timestamp with time zone|NO|\n"
            "cals_objects|start|timestamp with time zone|NO|\n"
            "cals_objects|end|timestamp with time zone|NO|\n"
            "cals_objects|transparent|boolean|NO|false\n"
            "cals_objects|organizer|text|NO|''::text\n"
            "cals_objects|cal_id|bigint|NO|\n"
            "cals_objects|scheduled|boolean|NO|false\n");
  EXPECT_EQ(Columns("cals_objects_attendees"),
            "cals_objects_attendees|attendee|text|NO|\n"
            "cals_objects_attendees|object_uid|text|NO|\n"
            "cals_objects_attendees|partstat|text|NO|\n");
  EXPECT_EQ(Columns("%global_rules"),
            "global_rules|id|bigint|NO|nextval('global_rules_id_seq'::regclass)\n"
            "global_rules|rule|text|NO|\n"
            "global_rules|domain|text|NO|\n"
            "outgoing_global_rules|id|bigint|NO|nextval('outcoming_global_rules_id_seq'::regclass)\n"
            "outgoing_global_rules|rule|text|NO|\n"
            "outgoing_global_rules|domain|text|NO|\n");
  EXPECT_EQ(Columns("cals_calendars"),
            "cals_calendars|id|bigint|NO|nextval('cals_calendars_id_seq'::regclass)\n"
            "cals_calendars|name|text|NO|\n"
            "cals_calendars|show_from_n_weeks|smallint|NO|\n"
            "cals_calendars|show_to_n_weeks|smallint|NO|\n"
            "cals_calendars|allow_freebusy|boolean|NO|false\n"
            "cals_calendars|updated_at|timestamp with time zone|NO|now()\n"
            "cals_calendars|color|character varying|NO|'#007bff'::character varying\n");
  // The rest of the general schema and the shared-folder copy of a mailbox set, column by
  // column in table order.
  EXPECT_EQ(Rows("select table_name, column_name, data_type, is_nullable, "
                 "coalesce(column_default, '') from information_schema.columns where "
                 "table_schema = current_schema() and (table_name in ('mailboxes', "
                 "'shared_folder_access', 'cals_calendars_access', 'cals_objects_data') or "
                 "table_name like 'books%' or table_name like 'sh\\_fol%') order by "
                 "table_name collate \"C\", ordinal_position"),
            R"(books_books|id|bigint|NO|nextval('books_books_id_seq'::regclass)
books_books|name|text|NO|
books_books|updated_at|timestamp with time zone|NO|now()
books_books_access|book_id|bigint|NO|
books_books_access|domain|character varying|NO|
books_books_access|access_to|character varying|NO|
books_books_access|is_owner|boolean|NO|
books_books_access|permissions|character varying|NO|
books_books_access|is_group|boolean|NO|false
books_objects|id|bigint|NO|nextval('books_objects_id_seq'::regclass)
books_objects|uid|text|NO|
books_objects|updated_at|timestamp with time zone|NO|
books_objects|book_id|bigint|NO|
books_objects_data|object_id|bigint|NO|nextval('books_objects_data_object_id_seq'::regclass)
books_objects_data|data|jsonb|NO|'{}'::jsonb
cals_calendars_access|cal_id|bigint|NO|
cals_calendars_access|domain|character varying|NO|
cals_calendars_access|access_to|character varying|NO|
cals_calendars_access|is_owner|boolean|NO|
cals_calendars_access|permissions|character varying|NO|
cals_calendars_access|is_group|boolean|NO|false
cals_objects_data|object_id|bigint|NO|nextval('cals_raw_objects_id_seq'::regclass)
cals_objects_data|data|jsonb|NO|'{}'::jsonb
mailboxes|email|character varying|NO|
mailboxes|domain|character varying|NO|
mailboxes|prefix|character varying|NO|
sh_fol_bodysrtucture|id|bigint|NO|nextval('sh_fol_bodysrtucture_id_seq'::regclass)
sh_fol_bodysrtucture|message_id|bigint|YES|
sh_fol_bodysrtucture|struct|text|YES|
sh_fol_bodysrtucture|struct_ext|text|YES|
sh_fol_envelope|id|bigint|NO|nextval('sh_fol_envelope_id_seq'::regclass)
sh_fol_envelope|message_id|bigint|YES|
sh_fol_envelope|data|text|NO|
sh_fol_flag|id|integer|NO|nextval('sh_fol_flag_id_seq'::regclass)
sh_fol_flag|name|text|NO|
sh_fol_folder|id|bigint|NO|nextval('sh_fol_folder_id_seq'::regclass)
sh_fol_folder|uidvalidity|bigint|YES|(floor((random() * ((2)::double precision ^ (32)::double precision))))::bigint
sh_fol_folder|name|text|NO|
sh_fol_folder|hide|boolean|NO|false
sh_fol_folder|version|bigint|NO|0
sh_fol_folder|version_xact|xid8|YES|
sh_fol_folder|messages|bigint|NO|0
sh_fol_folder|bytes|bigint|NO|0
sh_fol_message|id|bigint|NO|nextval('sh_fol_message_id_seq'::regclass)
sh_fol_message|folder_id|bigint|YES|
sh_fol_message|date|integer|NO|
sh_fol_message|size|integer|NO|
sh_fol_message_flag|id|bigint|NO|nextval('sh_fol_message_flag_id_seq'::regclass)
sh_fol_message_flag|message_id|bigint|YES|
sh_fol_message_flag|flags|ARRAY|YES|'{}'::integer[]
sh_fol_message_header|id|bigint|NO|nextval('sh_fol_message_header_id_seq'::regclass)
sh_fol_message_header|message_id|bigint|YES|
sh_fol_message_header|section|ARRAY|YES|'{}'::smallint[]
sh_fol_message_header|name|text|NO|
sh_fol_message_header|raw_value|text|NO|
sh_fol_message_header|ts_field|tsvector|YES|
sh_fol_message_part_tsvector|id|bigint|NO|nextval('sh_fol_message_part_tsvector_id_seq'::regclass)
sh_fol_message_part_tsvector|message_id|bigint|YES|
sh_fol_message_part_tsvector|ts_field|tsvector|YES|
sh_fol_message_payload|message_id|bigint|YES|
sh_fol_message_payload|data|bytea|NO|
sh_fol_message_rules|id|bigint|NO|nextval('sh_fol_message_rules_id_seq'::regclass)
sh_fol_message_rules|rule|text|NO|
sh_fol_subscription|id|bigint|NO|nextval('sh_fol_subscription_id_seq'::regclass)
sh_fol_subscription|folder_id|bigint|YES|
shared_folder_access|domain|character varying|NO|
shared_folder_access|creator|character varying|NO|
shared_folder_access|name|text|NO|
shared_folder_access|group_access|text|NO|''::text
shared_folder_access|email_access|text|NO|''::text
)");
  // Constraint and index names the later Parts and the history rely on.
  EXPECT_EQ(Rows("select conname from pg_constraint where conrelid in ('cals_objects'::regclass, "
                 "'cals_objects_attendees'::regclass, 'cals_objects_data'::regclass, "
                 "'books_books_access'::regclass) and contype = 'u' order by 1"),
            "books_books_access_book_id_domain_user_key\n"
            "cals_objects_attendees_object_uuid_attendee_unique_idx\n"
            "cals_objects_data_unique_idx\n"
            "cals_objects_unique_idx\n");
  EXPECT_EQ(Rows("select indexname from pg_indexes where tablename = 'cals_objects' order by 1"),
            "cals_objects_name_idx\ncals_objects_organizer_idx\ncals_objects_pkey\n"
            "cals_objects_start_idx\ncals_objects_unique_idx\ncals_objects_uuid_idx\n");
  // None of these names exists in the final schema.
  EXPECT_EQ(Rows("select count(*) from pg_class where relname in ('cals_calendars_objects', "
                 "'sh_fol_daily_sent_msg_count', 'outcoming_global_rules', 'cals_raw_objects')"),
            "0\n");
  // The shared-folder copy equals a mailbox set, minus the sent counter and the delivery
  // marks (a copy filed into a shared folder is settled without one).
  ASSERT_FALSE(MboxMigrate(c, conninfo, kPfx));
  // The escaped underscores keep "sh_fol_" literal. Exactly ten routines carry it.
  EXPECT_EQ(Rows("select proname from pg_proc where proname like 'sh\\_fol\\_%' order by 1"),
            "sh_fol_folder_touch_gone\nsh_fol_folder_touch_row\nsh_fol_folder_usage_gone\n"
            "sh_fol_folder_usage_row\nsh_fol_imap_add_headers\n"
            "sh_fol_imap_add_message_ts_part\nsh_fol_imap_change_flags\nsh_fol_imap_fetch_flags\n"
            "sh_fol_imap_fetch_header_fields\nsh_fol_imap_fetch_headers\n");
  // Defaults are left out because they name sequences, which differ by prefix and may be cut. Both
  // prefixes then become "P", so the two listings can be compared line by line.
  std::string mcols = Columns(kPfx + "\\_%", false), scols = Columns("sh\\_fol\\_%", false);
  for (size_t at; (at = mcols.find(kPfx)) != std::string::npos;) mcols.replace(at, kPfx.size(), "P");
  for (size_t at; (at = scols.find("sh_fol")) != std::string::npos;) scols.replace(at, 6, "P");
  // Because the listing is sorted, each set's extra tables appear as one contiguous block that can
  // be found and cut out whole.
  const std::string extra =
      "P_daily_sent_msg_count|internal_count|integer|NO\n"
      "P_daily_sent_msg_count|external_count|integer|NO\n"
      "P_delivery_mark|folder_id|bigint|NO\n"
      "P_delivery_mark|qid|text|NO\n"
      "P_delivery_mark|rcpt|text|NO\n"
      "P_delivery_mark|time|timestamp with time zone|NO\n";
  ASSERT_NE(mcols.find(extra), std::string::npos) << mcols;
  mcols.erase(mcols.find(extra), extra.size());
  // The shared copy has no version table of its own, since its tables come with the general set.
  const std::string version = "P_schema_migrations|version|bigint|NO\nP_schema_migrations|dirty|boolean|NO\n";
  ASSERT_NE(mcols.find(version), std::string::npos) << mcols;
  mcols.erase(mcols.find(version), version.size());
  EXPECT_EQ(scols, mcols);
}

TEST_F(MailSchema, MailboxSetGoesUpDownAndUpAgain) {
  ASSERT_FALSE(GeneralMigrate(c, conninfo));
  ASSERT_FALSE(MboxMigrate(c, conninfo, kPfx));
  // A second run has nothing to do and still succeeds.
  ASSERT_FALSE(MboxMigrate(c, conninfo, kPfx));
  const std::string vt = "\"" + kPfx + "_schema_migrations\"";
  // Version 10 is the newest per-mailbox migration.
  EXPECT_EQ(Rows("select version, dirty from " + vt), "10|f\n");
  EXPECT_EQ(Rows("select * from \"" + kPfx + "_daily_sent_msg_count\""), "0|0\n");
  // Names longer than the server's 63 bytes are cut by it.
  std::string list = Objects(kPfx);
  // 40 + 25 = 65 bytes, so the server keeps the first 63. Searching for the cut name shows the
  // index and the routine exist.
  EXPECT_NE(list.find("i|" + (kPfx + "_msg_hdr_msg_lwr_name_idx").substr(0, 63) + "\n"),
            std::string::npos) << list;
  EXPECT_NE(list.find("f|" + (kPfx + "_imap_add_message_ts_part").substr(0, 63) + "\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("copy_messages"), std::string::npos);
  EXPECT_NE(Columns(kPfx + "\\_folder").find("|hide|boolean|NO|false\n"), std::string::npos);
  // Room on the flag rows' pages, so that STORE's new row versions stay on them.
  EXPECT_EQ(Rows("select reloptions from pg_class where relname = '" + kPfx + "_message_flag'"),
            "{fillfactor=50}\n");
  // Every committed change of a folder's messages moves the folder's counter, once per
  // transaction however many rows it touched.
  const std::string f = "\"" + kPfx + "_folder\"", m = "\"" + kPfx + "_message\"";
  const std::string counters =
      "select name, version, messages, bytes from " + f + " where name in ('a', 'b') order by 1";
  const std::string id_of = "(select id from " + f + " where name = ";
  // Each folder starts at version 0 with no messages.
  Rows("insert into " + f + "(name) values ('a'), ('b')");
  // The totals follow at each commit too, each message counted once.
  Rows("insert into " + m + "(folder_id, date, size) select id, 0, g from " + f +
       ", generate_series(1, 3) g where name in ('a', 'b')");
  EXPECT_EQ(Rows(counters), "a|1|3|6\nb|1|3|6\n");
  // The move takes a's lowest id, whose size is 1. That leaves a with 2 messages and 5 bytes, and
  // gives b 4 messages and 7 bytes; both versions advance to 2.
  Rows("update " + m + " set folder_id = " + id_of + "'b') where id = (select min(id) from " + m +
       " where folder_id = " + id_of + "'a'))");
  EXPECT_EQ(Rows(counters), "a|2|2|5\nb|2|4|7\n");
  // Only b changes, to version 3 with nothing left; a keeps version 2.
  Rows("delete from " + m + " where folder_id = " + id_of + "'b')");
  EXPECT_EQ(Rows(counters), "a|2|2|5\nb|3|0|0\n");
  // The numbering of a folder comes from the index alone.
  EXPECT_NE(Objects(kPfx).find("i|" + kPfx + "_msg_fid_id_idx\n"), std::string::npos);
  // Bodies and text vectors are compressed with lz4.
  EXPECT_EQ(Rows("select attcompression from pg_attribute where (attrelid, attname) in "
                 "(($1::regclass, 'data'), ($2::regclass, 'ts_field'))",
                 {"\"" + kPfx + "_message_payload\"", "\"" + kPfx + "_message_part_tsvector\""}),
            "l\nl\n");

  // Going down leaves only the version table and its primary key. That key's name is exactly 40 +
  // 23 = 63 bytes, so it is not cut.
  ASSERT_FALSE(MboxUnMigrate(c, conninfo, kPfx));
  EXPECT_EQ(Objects(kPfx), "i|" + (kPfx + "_schema_migrations_pkey").substr(0, 63) + "\nr|" +
                               kPfx + "_schema_migrations\n");
  EXPECT_EQ(Rows("select count(*) from " + vt), "0\n");
  // The intarray extension stays installed after the mailbox set is gone.
  EXPECT_EQ(Rows("select count(*) from pg_extension where extname = 'intarray'"), "1\n");
  // A second down finds nothing to do and succeeds; going up again reaches version 10.
  ASSERT_FALSE(MboxUnMigrate(c, conninfo, kPfx));
  ASSERT_FALSE(MboxMigrate(c, conninfo, kPfx));
  EXPECT_EQ(Rows("select version, dirty from " + vt), "10|f\n");
}

TEST_F(MailSchema, RoutinesOfAMailbox) {
  ASSERT_FALSE(MboxMigrate(c, conninfo, kPfx));
  // Quotes a mailbox object name built from the prefix.
  auto T = [](const std::string& n) { return "\"" + kPfx + "_" + n + "\""; };
  Rows("insert into " + T("folder") + "(name) values ('INBOX')");
  Rows("insert into " + T("message") + "(folder_id, date, size) values (1, 0, 10), (1, 0, 20)");
  // On the fresh table these rows get ids 1 to 4 in this order. The flag arrays below refer to
  // them by id: \Seen 1, zeta 2, Alpha 3, \Answered 4.
  Rows("insert into " + T("flag") + "(name) values ('\\Seen'), ('zeta'), ('Alpha'), ('\\Answered')");
  Rows("insert into " + T("message_flag") + "(message_id, flags) values (1, '{2}'), (2, '{1,3}')");
  // 'ZETA' is refused while 'zeta' exists, so flag names are unique whatever their case.
  EXPECT_FALSE(conn_->Exec(c, "insert into " + T("flag") + "(name) values ('ZETA')"));
  // Distinct words past the server's 1 MB limit of a search vector.
  std::string big;
  // 150,000 distinct words. The X-Big row below is expected to keep an empty vector instead of
  // failing the call.
  for (int i = 0; i < 150000; ++i) big += "w" + std::to_string(i) + " ";
  struct Case {
    std::string sql, want;
    ::pgsql::Params params = {};
  } cases[] = {
      {"select " + T("imap_fetch_flags") + "(1, false, false, '\\seen')", "NULL\n"},
      {"select " + T("imap_fetch_flags") + "(1, false, true, '\\seen')", "{zeta}\n"},
      {"select " + T("imap_fetch_flags") + "(1, true, false, '\\SEEN')", "{\"\\\\Seen\",zeta}\n"},
      {"select flags from " + T("message_flag") + " where message_id = 1", "{1,2}\n"},
      {"select " + T("imap_fetch_flags") + "(1, true, true, '\\seen')", "{\"\\\\Seen\",zeta}\n"},
      {"select " + T("imap_fetch_flags") + "(1, true, false, '\\seen')", "NULL\n"},
      {"select " + T("imap_change_flags") + "(2, '+', '{3,1}')", "{\"\"}\n"},
      {"select " + T("imap_change_flags") + "(2, '-', '{2,4}')", "{\"\"}\n"},
      {"select " + T("imap_change_flags") + "(2, '+', '{2}')", "{*,Alpha,\"\\\\Seen\",zeta}\n"},
      {"select " + T("imap_change_flags") + "(2, '-', '{1}')", "{*,Alpha,zeta}\n"},
      {"select " + T("imap_change_flags") + "(2, '', '{4,3}')", "{*,Alpha,\"\\\\Answered\"}\n"},
      {"select flags from " + T("message_flag") + " where message_id = 2", "{3,4}\n"},
      {"call " + T("imap_add_headers") + "(1, '{}', 'Subject', '=?utf-8?q?x?=', 'Привет мир')", ""},
      {"call " + T("imap_add_headers") + "(1, '{}', 'X-Big', 'r', $1)", "", {big}},
      {"call " + T("imap_add_headers") + "(1, '{2}', 'To', 'a@b', 'Bob Smith')", ""},
      {"select name, ts_field from " + T("message_header") + " order by id",
       "Subject|'мир':2 'привет':1\nX-Big|\nTo|'bob':1 'smith':2\n"},
      {"select " + T("imap_fetch_headers") + "(1, '{}')",
       "{{Subject,=?utf-8?q?x?=},{X-Big,r}}\n"},
      {"select " + T("imap_fetch_headers") + "(1, '{1}')", "NULL\n"},
      {"select " + T("imap_fetch_header_fields") + "(1, '{}', '{subject}', false)",
       "{{Subject,=?utf-8?q?x?=}}\n"},
      {"select " + T("imap_fetch_header_fields") + "(1, '{}', '{subject}', true)", "{{X-Big,r}}\n"},
      {"call " + T("imap_add_message_ts_part") + "(2, 'Кошки спят')", ""},
      {"select message_id, ts_field from " + T("message_part_tsvector"), "2|'кошк':1 'спят':2\n"},
  };
  // Each case's SQL goes with its failure so the failing case can be found.
  for (const Case& k : cases) EXPECT_EQ(Rows(k.sql, k.params), k.want) << k.sql;
}

TEST_F(MailSchema, AFailingFileLeavesTheVersionDirty) {
  // A table made under a name the first per-mailbox file creates makes that file fail.
  Rows("create table \"" + kPfx + "_message_rules\" (x int)");
  commerr::Error err = MboxMigrate(c, conninfo, kPfx);
  ASSERT_TRUE(err);
  // Version 1 is recorded as dirty.
  EXPECT_EQ(Rows("select version, dirty from \"" + kPfx + "_schema_migrations\""), "1|t\n");
  // Every later run refuses a dirty version until it is forced, with the library's own message.
  err = MboxMigrate(c, conninfo, kPfx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Dirty database version 1. Fix and force version."), std::string::npos)
      << err.Text();
}

TEST_F(MailSchema, ConcurrentRunsAndRefusedPrefixes) {
  commerr::Error a, b, d;
  const std::string other = std::string(40, 'e');
  // Two runs for the same prefix contend for one lock, and the one that waits then finds no
  // change. The third prefix has its own version table and runs alongside.
  std::thread t1([&] { a = MboxMigrate(c, conninfo, kPfx); });
  std::thread t2([&] { b = MboxMigrate(c, conninfo, kPfx); });
  std::thread t3([&] { d = MboxMigrate(c, conninfo, other); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_FALSE(a) << a.Text();
  EXPECT_FALSE(b) << b.Text();
  EXPECT_FALSE(d) << d.Text();
  EXPECT_EQ(Rows("select version, dirty from \"" + other + "_schema_migrations\""), "10|f\n");
  // Refused: empty, one character short of "sh_fol", upper-case hex, 39 digits, a quote in place
  // of the 40th digit, and a statement fragment.
  for (const std::string& bad : std::vector<std::string>{"", "sh_fo", std::string(40, 'A'), std::string(39, 'a'),
                          std::string(39, 'a') + "\"", "x\"; drop table mailboxes; --"})
    EXPECT_TRUE(MboxMigrate(c, conninfo, bad)) << bad;
}

TEST_F(MailSchema, ALockHeldElsewhereTimesOutAndOtherPrefixesDoNotWait) {
  auto holder = ::pgsql::Conn::Open(c, conninfo);
  ASSERT_TRUE(holder);
  // The lock is taken on another connection through the same driver, for kPfx's version table.
  auto held = ::migrate::PgDriver(**holder, kPfx + "_schema_migrations");
  ASSERT_FALSE(held->Lock(c, std::chrono::seconds(5)));
  // Waits at most 300 ms for the lock.
  const ::migrate::Options quick{std::chrono::milliseconds(300)};
  commerr::Error err = MboxMigrate(c, conninfo, kPfx, quick);
  EXPECT_TRUE(commerr::Is(err, ::migrate::ErrLockTimeout)) << err.Text();
  // A different prefix means a different version table and lock, so it does not wait.
  EXPECT_FALSE(MboxMigrate(c, conninfo, std::string(40, 'f'), quick));
  ASSERT_FALSE(held->Unlock(c));
  // Once the lock is released, the same prefix runs.
  EXPECT_FALSE(MboxMigrate(c, conninfo, kPfx, quick));
}

TEST(MailTemplate, RendersVariablesAndRefusesOtherActions) {
  M vars{{"prefix", "abc"}};
  // Spaces inside the braces are allowed; each action becomes the variable's value.
  EXPECT_EQ(*Render("x \"{{.prefix}}_t\" {{ .prefix }}", vars), "x \"abc_t\" abc");
  EXPECT_EQ(*Render("no actions", vars), "no actions");
  // Refused: an unclosed action, a name without its dot, a bare dot, two words, and a variable not
  // in vars.
  for (std::string_view bad : {"{{.prefix", "{{prefix}}", "{{.}}", "{{.a b}}", "{{.other}}"})
    EXPECT_FALSE(Render(bad, vars)) << bad;
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::migrate
