// The shared-folder registry of a domain database (who created each shared folder and who
// may open it) and the calendar and address-book questions that opening a mailbox asks.
// Shared folders live in the "sh_fol" table set; the registry row names them without the
// shared root, in modified UTF-7.
#pragma once

#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

// "shared folder is registered in another domain": the sh_fol tables have no domain, so a
// second domain on the same database would reach the first domain's folder and messages.
extern const Error ErrSharedFolderOtherDomain;

// The owner row and the folder row; a name the domain has already registered is left as it
// is (its creator stays).
Error AdmCreateSharedFolder(const Context& c, Pool& p, const std::string& domain,
                            const std::string& creator, const std::string& name);
// The folder row with its messages, then every registry row of the domain and name.
Error AdmDeleteSharedFolder(const Context& c, Pool& p, const std::string& domain,
                            const std::string& name);
// The grant carries the folder's creator; a name not yet registered is created first with
// creator as its owner.
Error AdmAddSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                               const std::string& creator, const std::string& name,
                               const std::string& group, const std::string& email);
// Exactly that pair; nothing for an unregistered name.
Error AdmDeleteSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                                  const std::string& name, const std::string& group,
                                  const std::string& email);
// Every grant; the owner row stays.
Error AdmDeleteAllSharedFolderAccesses(const Context& c, Pool& p, const std::string& domain,
                                       const std::string& name);
// A failure of the store is returned, never read as false.
Result<bool> AdmIsSharedFolderOwner(const Context& c, Pool& p, const std::string& domain,
                                    const std::string& name, const std::string& creator);
Result<bool> AdmSharedFolderExists(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& name);

struct SharedFolderList {
  std::vector<osteltypes::SharedFolderMeta> Rows;
  int64_t Total = 0;
};
// Owner rows of every domain on the database (isUser: only creator's).
Result<SharedFolderList> AdmGetSharedFoldersNamesWithOwners(const Context& c, Pool& p,
                                                            const std::string& domain,
                                                            const std::string& creator,
                                                            bool isUser,
                                                            const osteltypes::Pagination& pagi);
// The folder with one page of its group grants (groups) or address grants, and the count of
// all of them; no row on the page: no record.
struct SharedFolderOne {
  std::optional<osteltypes::SharedFolderMeta> Folder;
  int64_t Total = 0;
};
Result<SharedFolderOne> AdmGetSharedFolder(const Context& c, Pool& p, const std::string& domain,
                                           const std::string& name, const std::string& creator,
                                           bool isUser, bool groups,
                                           const osteltypes::Pagination& pagi);
// The folders the address created or is granted, directly or through one of groups; one
// record per folder, in no fixed order.
Result<std::vector<osteltypes::SharedFolderMeta>> GetSharedFoldersACL(
    const Context& c, Pool& p, const std::string& domain, const std::string& email,
    const std::vector<std::string>& groups);
Result<bool> HasSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& email, const std::string& name,
                                   const std::vector<std::string>& groups);

// --- what provisioning asks of calendars and address books -------------------------------

// Whether user owns a calendar of that name (in any domain of the database).
Result<bool> CalsUserCalendarExist(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& user, const std::string& name);
// The calendar and its owner row in one transaction; fills cal.Id and access.CalId.
Error CalsAddCalendar(const Context& c, Pool& p, osteltypes::Calendar& cal,
                      osteltypes::CalendarAccess& access);
Result<bool> BooksUserBookExist(const Context& c, Pool& p, const std::string& domain,
                                const std::string& user, const std::string& name);
Error BooksAddBook(const Context& c, Pool& p, osteltypes::Book& book,
                   osteltypes::BookAccess& access);
// The owner's calendar (book) of cal.Name (book.Name) unless the owner has one: the check
// and the insert in one transaction under a lock on owner and name, so that parallel first
// opens of a mailbox make one. Ids are filled only when one is made.
Error CalsAddCalendarOnce(const Context& c, Pool& p, osteltypes::Calendar& cal,
                          osteltypes::CalendarAccess& access);
Error BooksAddBookOnce(const Context& c, Pool& p, osteltypes::Book& book,
                       osteltypes::BookAccess& access);

}  // namespace plugins::modules::mailstorage::pgsql2::sql
