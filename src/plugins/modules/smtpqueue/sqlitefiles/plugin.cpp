/*
 * Implements the queue plugin that keeps its metadata in SQLite and messages in spool files, with
 * the open Store held behind a mutex. Store-backed calls fetch it through Checked, which fails
 * with ErrNotOpen until Open has run and runs the store's upkeep each time. Open swaps a new store
 * in and closes the old one outside the lock; Close takes it out. The one setting is the queue
 * folder, checked by IsAdminDir before it is saved, and named actions and console pages go through
 * DoActions and PageOps. Recipients are ASCII-lowercased before every seen-check and mark.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"

#include <algorithm>
#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "libs/rawmessage/imap_view.h"
#include "plugins/modules/smtpqueue/sqlitefiles/console.h"
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Err;
using commerr::Trace;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrNotOpen = commerr::New("queue store is not open");
const commerr::Error ErrItemNotFound = commerr::New("queue item not found");
const commerr::Error ErrInvalidQueueDir = commerr::New("invalid queue directory");

namespace {

// The settings form has one text field, the queue folder, prefilled with dir.
SettingsDescriptor FormRows(const std::string& dir) {
  return {
      {osteltypes::kSettingText, "SMTPQueueDir", "Root directory path of smtp queue files", dir}};
}

}  // namespace

std::shared_ptr<Store> SqliteFilesQueue::Current() const {
  // Hands out a shared copy under the lock, so a caller keeps a working store even if Open or
  // Close replaces it meanwhile.
  std::lock_guard lk(mu_);
  return store_;
}

Result<std::shared_ptr<Store>> SqliteFilesQueue::Checked(const Context& c) {
  auto s = Current();
  if (!s) return Err(ErrNotOpen);
  // An upkeep failure fails the call, and the store is not returned.
  if (Error err = s->Upkeep(c)) return Err(err);
  return s;
}

// The store keeps no per-entry settings, so there is nothing to delete.
Error SqliteFilesQueue::DelSettings(const Context&, const std::string&) { return {}; }

Result<std::any> SqliteFilesQueue::Do(const Context& c, std::string_view action,
                                      osteltypes::DoArgs args) {
  const auto& actions = DoActions();
  // An unknown name fails before args is changed.
  if (!actions.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  // Sets sdb_plugin_root on every action, overwriting any value the caller gave.
  args["sdb_plugin_root"] = osteltypes::Text(Root());
  auto r = actions.find(action)->second(*this, c, args);
  if (!r) {
    // "add failed" and the check's missing-field error reach the caller as they are.
    if (r.error() == common::ErrAddFailed || r.error() == common::ErrGlobalParamNotSet) return r;
    return Err(r.error());
  }
  return r;
}

Result<std::string> SqliteFilesQueue::GetDesc(const Context&) {
  return std::string("Sqlite metadata and message files");
}
Result<std::string> SqliteFilesQueue::GetName(const Context&) { return std::string(kPluginName); }
Result<int> SqliteFilesQueue::GetPType(const Context&) { return int{osteltypes::kSmtpQueue}; }
Result<std::string> SqliteFilesQueue::GetVersion(const Context&) { return std::string("1.0.0"); }
bool SqliteFilesQueue::Init(const Context&) { return true; }
bool SqliteFilesQueue::IsShared(const Context&) { return false; }
bool SqliteFilesQueue::WebExists(const Context&) { return true; }

Result<SettingsDescriptor> SqliteFilesQueue::GetEmptySettings(const Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  // With a data folder of /data the default is /data/queue; with no context values it is the
  // relative "queue", which SetSettings would refuse.
  std::string data = cv ? cv->DataDir : std::string();
  return FormRows((std::filesystem::path(data) / "queue").lexically_normal().string());
}

Result<SettingsDescriptor> SqliteFilesQueue::GetSettings(const Context& c, const std::string&) {
  auto dir = QueueDir(c, Root());
  if (!dir) return Err(dir.error());
  return FormRows(*dir);
}

// A folder typed into the form: absolute (a relative one would follow the server's working
// directory), no ".." element, and no control character (a NUL would cut the path short
// at every file call).
bool IsAdminDir(std::string_view dir) {
  // Only an absolute path passes, which also rejects an empty one.
  if (dir.empty() || dir.front() != '/') return false;
  for (unsigned char ch : dir)
    if (ch < 0x20 || ch == 0x7f) return false;
  // start runs up to dir.size() so that the last element is checked too: "/a/../b" splits into "",
  // "a", "..", "b" and fails on the third. An empty element from a doubled or trailing slash
  // passes.
  for (size_t start = 0; start <= dir.size();) {
    size_t end = std::min(dir.find('/', start), dir.size());
    if (dir.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Error SqliteFilesQueue::SetSettings(const Context& c, const std::string&,
                                    const osteltypes::FormValues& values) {
  auto it = values.find("SMTPQueueDir");
  // A missing field becomes an empty folder, which IsAdminDir rejects.
  std::string dir = it == values.end() ? std::string() : it->second;
  if (!IsAdminDir(dir)) return Trace(ErrInvalidQueueDir);
  // Stored under the plugin root as Root()|SMTPQueueDir, the key QueueDir reads back.
  return ctx_funcs::GetCtxValues(c)->Settings->SetString(c, Root() + "|SMTPQueueDir", dir);
}

Result<std::any> SqliteFilesQueue::Web(const Context& c, const std::string&,
                                       const std::string& action,
                                       const osteltypes::FormValues& params) {
  // A new StoreOps is made for each request.
  return web::Web(c, *PageOps(), action, params);
}

Error SqliteFilesQueue::Open(const Context& c) {
  // now_ is handed to the store as its clock.
  auto s = Store::Open(c, now_);
  if (!s) return Trace(s.error());
  std::shared_ptr<Store> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(store_, std::move(*s));
  }
  // A failed close of the old store is only logged; the new store stays in place and Open
  // succeeds.
  if (old)
    if (Error closed = old->Close()) journal::Debug(c, Trace(closed));
  return {};
}

Error SqliteFilesQueue::Close(const Context&) {
  std::shared_ptr<Store> s;
  {
    std::lock_guard lk(mu_);
    s = std::exchange(store_, nullptr);
  }
  // Closing when nothing is open succeeds.
  if (!s) return {};
  if (Error err = s->Close()) return Trace(err);
  return {};
}

Result<std::vector<osteltypes::QueueItem>> SqliteFilesQueue::GetQueueItems(const Context& c) {
  auto s = Checked(c);
  if (!s) return Err(s.error());
  return (*s)->GetQueueItems(c);
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> SqliteFilesQueue::GetQueueItemReaderWriter(
    const Context& c, const std::string& qid) {
  auto s = Checked(c);
  if (!s) return Err(s.error());
  std::string name = (*s)->GetQueueItemFilename(c, qid);
  // Only names the store made reach a path.
  if (!common::IsHexId(name)) return Err(ErrItemNotFound);
  auto dir = QueueDir(c, Root());
  if (!dir) return Err(dir.error());
  // The file is looked up in the spool folder under the queue folder, by the store's own name for
  // it.
  auto rw = NewFileReaderWriter(c, SpoolDir(*dir) + "/" + name, name);
  if (!rw) return Err(rw.error());
  return rw;
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> SqliteFilesQueue::GetNewMsgReaderWriter(
    const Context& c) {
  auto rw = NewMsgReaderWriter(c, Root());
  if (!rw) return Err(rw.error());
  return rw;
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> SqliteFilesQueue::GetTempReaderWriter(
    const Context& c) {
  // An in-memory reader-writer, not a file in the queue folder.
  return helpers::NewBytesReaderWriter(c);
}

Result<std::shared_ptr<osteltypes::ImapMessage>> SqliteFilesQueue::GetAsImapMessage(
    const Context&, std::shared_ptr<osteltypes::ReadSeeker> source) {
  auto v = rawmessage::NewQueuedMessage(std::move(source));
  if (!v) return Err(v.error());
  return v;
}

Error SqliteFilesQueue::UpdateQueueRetry(const Context& c, const std::string& qid,
                                         int64_t retry_count, int64_t last_try) {
  auto s = Checked(c);
  if (!s) return Trace(s.error());
  if (Error err = (*s)->UpdateQueueRetry(c, qid, retry_count, last_try)) return Trace(err);
  return {};
}

Error SqliteFilesQueue::DeleteQueueItem(const Context& c, const std::string& qid) {
  auto s = Checked(c);
  if (!s) return Trace(s.error());
  if (Error err = (*s)->DeleteQueueItem(c, qid)) return Trace(err);
  return {};
}

Result<bool> SqliteFilesQueue::IsSeen(const Context& c, const std::string& message_id,
                                      const std::string& rcpt) {
  auto s = Checked(c);
  if (!s) return Err(s.error());
  // The lowercased recipient is the key, so differently cased forms of one address count as the
  // same.
  auto dup = (*s)->CheckDup(c, message_id, helpers::utf8::AsciiLower(rcpt));
  if (!dup) return Err(dup.error());
  return dup;
}

Error SqliteFilesQueue::MarkAsSeen(const Context& c, const std::string& message_id,
                                   const std::string& rcpt) {
  auto s = Checked(c);
  if (!s) return Trace(s.error());
  if (Error err = (*s)->InsertMidRcptMap(c, message_id, helpers::utf8::AsciiLower(rcpt)))
    return Trace(err);
  return {};
}

Error SqliteFilesQueue::MarkAsSeenAndDelete(const Context& c, const std::string& message_id,
                                            const std::string& rcpt, const std::string& qid) {
  auto s = Checked(c);
  if (!s) return Trace(s.error());
  // Marks the copy as seen and deletes the entry in one store call.
  if (Error err = (*s)->MarkAndDelete(c, message_id, helpers::utf8::AsciiLower(rcpt), qid))
    return Trace(err);
  return {};
}

Error SqliteFilesQueue::SettleMarkedCopy(const Context& c, const std::string& message_id,
                                         const std::string& rcpt, const std::string& qid) {
  auto s = Checked(c);
  if (!s) return Trace(s.error());
  if (Error err =
          (*s)->MarkAndDelete(c, message_id, helpers::utf8::AsciiLower(rcpt), qid, /*sync=*/false))
    return Trace(err);
  return {};
}

// Each call makes a new plugin with no store open; Open must run before the queue calls work.
std::shared_ptr<osteltypes::SmtpQueuePlugin> New() { return std::make_shared<SqliteFilesQueue>(); }

}  // namespace plugins::modules::smtpqueue::sqlitefiles
