// iCalendar (RFC 5545) as the calendar service holds it: a component tree read from the
// text a client sends, written back as text, checked before it is stored, and kept in the
// storage as jCal (RFC 7265). Values stay in their iCalendar text form inside the tree, so
// that a value of a type this code does not know passes through unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/collection_records.h"

namespace webdav::ical {

struct Param {
  // Upper case.
  std::string Name;
  // As written, without the quotes; never holding a double quote or a control character.
  std::vector<std::string> Values;
};

struct Property {
  // As written: names compare case-sensitively, so "x-moz-x" is not "X-MOZ-X".
  std::string Name;
  std::vector<Param> Params;
  // The value in its iCalendar text form, escapes included.
  std::string Value;

  const Param* GetParam(std::string_view name) const;
  // The first value of the parameter, empty when it has none.
  std::string ParamValue(std::string_view name) const;
  // Replaces the parameter's values (adds it at the end when absent).
  void SetParam(std::string_view name, std::vector<std::string> values);
  void DelParam(std::string_view name);
};

struct Component {
  // Upper case ("VCALENDAR", "VEVENT", ...).
  std::string Name;
  std::vector<Property> Props;
  std::vector<Component> Children;

  // The first property of that exact name, or null.
  const Property* Prop(std::string_view name) const;
  Property* Prop(std::string_view name);
  // The first child of that exact name, or null.
  const Component* Child(std::string_view name) const;
  Component* Child(std::string_view name);
  void Add(Property p) { Props.push_back(std::move(p)); }
  // Removes every property for which drop(name) holds.
  template <class F>
  void RemoveProps(F drop) {
    std::erase_if(Props, [&](const Property& p) { return drop(p.Name); });
  }
};

// Components nest at most this deep; a deeper text does not read.
inline constexpr int kMaxDepth = 16;

// Reads the first VCALENDAR object of text (lines folded or not, CRLF or LF); what follows
// its END line is not read. Fails with "ical: ..." on anything that is not one.
commerr::Result<Component> Read(std::string_view text);

// The RFC 5545 checks made before a calendar is written: a VCALENDAR holding PRODID and
// VERSION; UID, DTSTAMP and (events) DTSTART in events, to-dos, journals and free-busy
// components; ACTION and TRIGGER in alarms; TZID in time zones and DTSTART, TZOFFSETFROM and
// TZOFFSETTO in their observances; every value of a known type well formed; parameter
// values without double quotes or control characters. Fails with "ical: ..." naming the fault.
commerr::Error Check(const Component& cal);

// The calendar as iCalendar text: each component as its BEGIN line, its properties in name
// order, its children and its END line; lines ended by CRLF and folded at 75 octets, never
// inside a UTF-8 character. Fails with the error of Check.
commerr::Result<std::string> Write(const Component& cal);

// The jCal form of a calendar that passes Check (property and parameter names in lower
// case, values typed). FromJCal reads it back; a text that is not such a document fails
// with "ical: ...".
std::string ToJCal(const Component& cal);
commerr::Result<Component> FromJCal(std::string_view json);

// --- values -------------------------------------------------------------------------------

// A DATE or DATE-TIME value of a property as an instant: the zone of its TZID parameter
// (the server's zone when it names no zone of the system database, or when there is none),
// or UTC for a value ending in "Z"; a DATE is midnight in that zone. Anything else but eight
// digits, or eight digits, "T" and six digits, fails with the parse error.
commerr::Result<osteltypes::Time> convertToTime(const Property& prop);
// Whether the value is a DATE (no time part).
bool IsDate(const Property& prop);
// A DURATION value ("P1DT2H", "-PT15M", "P2W") in seconds; none when malformed.
std::optional<std::chrono::seconds> ParseDuration(std::string_view s);
// The instant d after t; none when the clock (which counts nanoseconds) cannot hold it.
std::optional<std::chrono::system_clock::time_point> AddDuration(
    std::chrono::system_clock::time_point t, std::chrono::seconds d);
// A UTC DATE-TIME value ("20240309T070503Z").
std::string UTCDateTime(std::chrono::system_clock::time_point t);

}  // namespace webdav::ical
