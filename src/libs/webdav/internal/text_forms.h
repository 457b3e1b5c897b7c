// The value types of WebDAV XML and their text forms, written into element texts and read
// back from them: status lines, hrefs, HTTP dates, entity tags and depths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace webdav::internal {

// The standard reason phrase of an HTTP status code; empty for a code without one.
std::string_view StatusText(int code);

struct Status {
  int Code = 0;
  std::string Text;

  // "HTTP/1.1 <code> <text>", the reason phrase standing in for an empty text.
  std::string MarshalText() const;
  // Reads "<protocol> <code> <text>"; an empty text leaves the record as it is.
  commerr::Error UnmarshalText(std::string_view text);
  // None for 200, else an HTTPError with the code.
  commerr::Error Err() const;
};

struct UserInfo {
  std::string Username;
  std::optional<std::string> Password;
};

// A URL reference, absolute or relative. DAV answers set only the path.
struct Href {
  std::string Scheme;
  std::string Opaque;
  std::optional<UserInfo> User;
  std::string Host;
  std::string Path;     // percent-decoded
  std::string RawPath;  // the path as received, when its encoding is not the default one
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // A reference holding only a path, as DAV answers write them.
  static Href OfPath(std::string path) {
    Href h;
    h.Path = std::move(path);
    return h;
  }
  // Parses a URL reference; failures read "parse <quoted text>: <reason>".
  static commerr::Result<Href> Parse(std::string_view text);
  // The reference as text; a bare path comes out percent-encoded as a path needs.
  std::string String() const;
  // The path as it goes into a URL.
  std::string EscapedPath() const;

  std::string MarshalText() const { return String(); }
  commerr::Error UnmarshalText(std::string_view text);
};

// A text used as an href as it stands.
struct RawHref {
  std::string Text;
  std::string MarshalText() const { return Text; }
  commerr::Error UnmarshalText(std::string_view text) {
    Text = text;
    return {};
  }
};

struct Time {
  std::chrono::system_clock::time_point T;

  // The IMF-fixdate of RFC 7231 in UTC ("Sun, 06 Nov 1994 08:49:37 GMT").
  std::string MarshalText() const;
  // Any of the three HTTP-date forms (IMF-fixdate, RFC 850, asctime), tried in that order;
  // when none fits, the error of the last.
  commerr::Error UnmarshalText(std::string_view text);
};

// An entity tag without its quotes.
struct ETag {
  std::string Text;

  // In double quotes, with backslash escapes.
  std::string MarshalText() const;
  // The quoted form with its escapes undone (back quotes and one character in single
  // quotes are taken too); anything else fails with "webdav: failed to unquote ETag: ...".
  commerr::Error UnmarshalText(std::string_view text);
};

enum class Depth : int { kZero = 0, kOne = 1, kInfinity = -1 };

// "0", "1" or "infinity".
std::string DepthText(Depth d);

}  // namespace webdav::internal
