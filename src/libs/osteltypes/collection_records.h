// Plain records of calendars, address books, shared folders and paged lists, as the
// mail-storage facades pass them to the storages' named actions and get them back. The
// event and contact data inside them is already serialised (see Data).
//
// Keys (Id) are made by the storage; 0 is never the key of a stored calendar or book, so
// actions take 0 to mean every calendar or every book.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace osteltypes {

// A point in time together with the zone it is expressed in.
struct Time {
  std::chrono::system_clock::time_point At{};
  // Seconds east of UTC.
  int32_t UtcOffset = 0;
  bool operator==(const Time&) const = default;
};

struct Calendar {
  int64_t Id = 0;
  std::string Name;
  // Events starting at most this many weeks before now are listed; 0: no lower bound.
  int64_t ShowFromNWeeks = 0;
  // Events starting at most this many weeks after now are listed; 0: no upper bound.
  int64_t ShowToNWeeks = 0;
  bool AllowFreebusy = false;
  // The calendar's change tag is made from it.
  Time UpdatedAt;
  std::string Color;
};

// One event without its data.
struct CalendarObject {
  int64_t Id = 0;
  // Unique within its calendar.
  std::string Uid;
  // The event's entity tag is made from it.
  Time UpdatedAt;
  Time Start;
  Time End;
  // The event does not make its attendees busy.
  bool Transparent = false;
  std::string Organizer;
  int64_t CalId = 0;
  // The event repeats; repeating events are listed whatever their start.
  bool Scheduled = false;
};

struct CalendarAttendee {
  std::string Attendee;
  // As iCalendar writes it; "ACCEPTED" marks a busy attendee.
  std::string Partstat;
};

struct CalendarObjectWithData : CalendarObject {
  // The event as the DAV service serialises its calendar object model (JSON of that model).
  std::string Data;
  std::vector<std::shared_ptr<CalendarAttendee>> Attendees;
};

// Permission texts of calendar and address-book grants.
using CalsPermission = std::string;
using BooksPermission = std::string;
// Read and write; the owner's grant.
inline constexpr const char* kPermissionAll = "all";
// Read only.
inline constexpr const char* kPermissionRead = "read";

// One access grant of a calendar.
struct CalendarAccess {
  int64_t CalId = 0;
  std::string Domain;
  // An address, or a group name when IsGroup is set.
  std::string AccessTo;
  // The owner's own row (made with the calendar, permission "all").
  bool IsOwner = false;
  CalsPermission Permissions;
  bool IsGroup = false;
};

struct SharedCalendar : Calendar {
  // The AccessTo of the calendar's owner row.
  std::string Owner;
  // What the asking user may do (directly or through a group).
  CalsPermission Permissions;
};

struct Book {
  int64_t Id = 0;
  std::string Name;
  // The book's change tag is made from it.
  Time UpdatedAt;
};

// One contact without its data.
struct BookObject {
  int64_t Id = 0;
  std::string Uid;
  Time UpdatedAt;
  int64_t BookId = 0;
};

struct BookObjectWithData : BookObject {
  // The contact as the DAV service serialises its vCard model (JSON of that model).
  std::string Data;
};

// One access grant of an address book.
struct BookAccess {
  int64_t BookId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  BooksPermission Permissions;
  bool IsGroup = false;
};

struct SharedBook : Book {
  std::string Owner;
  BooksPermission Permissions;
};

// One shared mail folder.
struct SharedFolderMeta {
  std::string Domain;
  // The owner's address.
  std::string Creator;
  // As stored, IMAP modified UTF-7.
  std::string Name;
  std::vector<std::string> Groups;
  std::vector<std::string> Emails;
  // Name decoded, for display and sorting.
  std::string CName;
};

// The paging request of a list action, passed by value.
struct Pagination {
  // Empty: no filter; otherwise rows whose name (or address, for grant lists) contains
  // it, letter case ignored.
  std::string Search;
  // Counted from 1; 0 or less means every row.
  int64_t PageNum = 0;
  int64_t PageSize = 0;
};

// The answer of a paged list action, returned by value.
struct PaginationResult {
  // The rows of the page: a list of references of the action's record type, or one
  // record reference where the action says so.
  std::any Res;
  // All rows matching the filter, before paging.
  int64_t Total = 0;
};

}  // namespace osteltypes
