/*
 * Parses embedded file names into a Source sorted by version, then runs Up or Down under the
 * driver's lock. CleanState first reads the row and refuses a dirty or unknown version; on an
 * atomic driver, Up may instead apply a dirty version's file once more. Up then applies each
 * pending up file in ascending order. Down applies down files newest first, each recording the
 * next lower version.
 */
#include "libs/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "libs/journal/journal.h"

namespace migrate {

namespace {

// Wrapping keeps commerr::Is(err, ErrDirty) true while the text is the operator message.
commerr::Error DirtyError(int64_t version) {
  return commerr::Wrap(ErrDirty,
                       fmt::format("Dirty database version {}. Fix and force version.", version));
}

// "<digits>_<title>.(up|down).sql" -> version, title, direction.
bool ParseName(std::string_view name, int64_t& version, std::string& title, bool& up) {
  constexpr std::string_view kUp = ".up.sql", kDown = ".down.sql";
  // For example, "00000002_b.up.sql" becomes "00000002_b" with up set; then us is 8, the version
  // is 2, and the title is "b".
  if (name.ends_with(kUp)) {
    up = true;
    name.remove_suffix(kUp.size());
  } else if (name.ends_with(kDown)) {
    up = false;
    name.remove_suffix(kDown.size());
  } else {
    return false;
  }
  auto us = name.find('_');
  // Rejects empty digits ("_a"), no underscore ("00000001"), and an empty title ("00000001_").
  if (us == 0 || us == std::string_view::npos || us + 1 == name.size()) return false;
  std::string_view digits = name.substr(0, us);
  // Without this check, from_chars would accept a leading '-' for the signed version.
  if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // An overflowing version such as twenty nines gives result_out_of_range and is rejected.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  title = std::string(name.substr(us + 1));
  return true;
}

// The one line an operator gets for a set that stays dirty: where, why, and the two ways out.
void LogDirty(const Source& src, Driver& d, int64_t version, const commerr::Error& cause) {
  int64_t before = kNoVersion;
  // Migrations are in ascending order, so the last one below version is the nearest lower. With 1
  // and 2 and version 2 dirty, this gives "set it to version 1, dirty false".
  for (const Migration& m : src.migrations())
    if (m.version < version) before = m.version;
  std::string back = before == kNoVersion
                         ? std::string("delete the row")
                         : fmt::format("set it to version {}, dirty false", before);
  journal::Send(
      journal::kErr,
      fmt::format("schema migrations of {}: version {} is marked dirty{}{}. Repair the database "
                  "so that the changes of version {} are either all there (then set the row's "
                  "dirty to false) or none of them (then {}); the next start goes on from there.",
                  d.Where(), version, cause ? ": " : "", cause ? cause.Text() : "", version, back));
}

// Takes the lock, runs body, and gives the lock back. The body's error wins; an unlock
// failure is returned only after a successful body (for SQLite it is the commit).
template <class Body>
commerr::Error Locked(const ctx::Context& c, Driver& d, const Options& o, Body body) {
  // If the lock fails, the body never runs and Unlock is not called.
  if (auto e = d.Lock(c, o.lock_wait)) return commerr::Trace(e);
  commerr::Error err = body();
  // Unlock runs even after a failing body so that the lock is never kept.
  commerr::Error unlock = d.Unlock(c);
  if (err) return err;
  if (unlock) return commerr::Trace(unlock);
  return {};
}

// The recorded state, refused when dirty or when the program does not know the version. With
// redone (on a driver whose dirty rows leave all or none of their file, see Driver::Atomic), a
// dirty version's file runs once more with its row instead.
commerr::Result<State> CleanState(const ctx::Context& c, const Source& src, Driver& d,
                                  bool* redone) {
  auto st = d.Version(c);
  if (!st) return commerr::Err(st.error());
  if (st->dirty) {
    const Migration* m = src.Find(st->version);
    // The dirty row goes back to the operator when the caller allows no rerun (Down), the driver
    // is not atomic, or no up file exists for that version.
    if (!redone || !d.Atomic() || !m || !m->up) {
      LogDirty(src, d, st->version, {});
      return commerr::Err(DirtyError(st->version));
    }
    // Recording the same version means success leaves the row clean at that version.
    if (auto e = d.Apply(c, m->version, *m->up, m->version)) {
      LogDirty(src, d, st->version, e);
      return commerr::Err(DirtyError(st->version));
    }
    journal::Send(journal::kWarning,
                  fmt::format("schema migrations of {}: version {}, left dirty by a run that "
                              "stopped, is applied again",
                              d.Where(), m->version));
    // Clearing the local copy lets Up continue above this version; the redone flag stops Up from
    // reporting ErrNoChange after this rerun.
    st->dirty = false;
    *redone = true;
  }
  // A recorded version the source lacks, for example one written by another set of files, is
  // refused before anything runs.
  if (st->version != kNoVersion && !src.Find(st->version))
    return commerr::Err(
        commerr::New(fmt::format("no migration found for version {}", st->version)));
  return *st;
}

}  // namespace

commerr::Result<Source> Source::Parse(std::span<const EmbeddedFile> files) {
  // The map orders by version whatever the file order, and merges the up and down files of one
  // version.
  std::map<int64_t, Migration> by_version;
  for (const EmbeddedFile& f : files) {
    int64_t version = 0;
    std::string title;
    bool up = false;
    if (!ParseName(f.name, version, title, up))
      return commerr::Err(commerr::New(fmt::format("bad migration file name \"{}\"", f.name)));
    Migration& m = by_version[version];
    m.version = version;
    if (m.title.empty()) m.title = title;
    auto& slot = up ? m.up : m.down;
    // Only the same direction twice fails; "1_a.up.sql" and "01_b.up.sql" both parse to version 1
    // and collide here.
    if (slot) return commerr::Err(commerr::New(fmt::format("duplicate migration file {}", f.name)));
    slot = f.text;
  }
  Source s;
  // Map order makes migrations_ ascending, which Find's lower_bound and the loops of Up and Down
  // rely on.
  for (auto& [v, m] : by_version) s.migrations_.push_back(std::move(m));
  return s;
}

const Migration* Source::Find(int64_t v) const {
  auto it = std::lower_bound(migrations_.begin(), migrations_.end(), v,
                             [](const Migration& m, int64_t x) { return m.version < x; });
  // lower_bound gives the first version not below v. With versions 1, 2 and 5, Find(3) lands on 5,
  // which does not match, so the result is nullptr.
  return it != migrations_.end() && it->version == v ? &*it : nullptr;
}

commerr::Error Up(const ctx::Context& c, const Source& src, Driver& d, const Options& o) {
  return Locked(c, d, o, [&]() -> commerr::Error {
    bool applied = false;
    auto st = CleanState(c, src, d, &applied);
    if (!st) return commerr::Trace(st.error());
    for (const Migration& m : src.migrations()) {
      // kNoVersion is -1, so on an empty table every up file runs; versions that have only a down
      // file are skipped.
      if (m.version <= st->version || !m.up) continue;
      // Cancellation is checked only between files, never inside one.
      if (c.Done()) return commerr::Trace(c.Err());
      if (auto e = d.Apply(c, m.version, *m.up, m.version)) return commerr::Trace(e);
      applied = true;
    }
    if (!applied) return commerr::Trace(ErrNoChange);
    return {};
  });
}

commerr::Error Down(const ctx::Context& c, const Source& src, Driver& d, const Options& o) {
  return Locked(c, d, o, [&]() -> commerr::Error {
    // Passing no redone pointer means Down never reruns a dirty file.
    auto st = CleanState(c, src, d, nullptr);
    if (!st) return commerr::Trace(st.error());
    if (st->version == kNoVersion) return commerr::Trace(ErrNoChange);
    const auto& all = src.migrations();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->version > st->version) continue;
      if (c.Done()) return commerr::Trace(c.Err());
      // Each file records the next older version. With 1, 2 and 5 recorded at 5, the files run as
      // 5→2, 2→1, and 1→kNoVersion, which empties the table.
      int64_t below = std::next(it) == all.rend() ? kNoVersion : std::next(it)->version;
      // Stops with the row at the last version reached; the versions above it are already undone.
      if (!it->down)
        return commerr::Trace(
            commerr::New(fmt::format("no down migration for version {}", it->version)));
      if (auto e = d.Apply(c, it->version, *it->down, below)) return commerr::Trace(e);
    }
    return {};
  });
}

}  // namespace migrate
