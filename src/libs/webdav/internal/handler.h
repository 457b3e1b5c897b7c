// The generic WebDAV layer (RFC 4918) that the CalDAV and CardDAV handlers share: dispatch
// of one request by method to a Backend, and the pieces of every DAV answer (reading an
// XML body, writing an XML or multistatus answer, turning an error into an answer, the
// PROPFIND answer of one resource).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/http/http.h"
#include "libs/webdav/internal/elements.h"

namespace webdav::internal {

struct OptionsResult {
  std::vector<std::string> caps;   // DAV capabilities beyond "1" and "3"
  std::vector<std::string> allow;  // allowed methods
};

// What a protocol layer does for each method; made per request. Errors are answered by
// ServeError, except EtagError from Put (412).
class Backend {
 public:
  virtual ~Backend() = default;
  // Whether the destination was created (201) rather than overwritten (204).
  virtual commerr::Result<bool> Copy(const ctx::Context& c, const http::Request& r,
                                     const Href& dest, bool recursive, bool overwrite) = 0;
  virtual commerr::Error Delete(const ctx::Context& c, const http::Request& r) = 0;
  virtual commerr::Error HeadGet(const ctx::Context& c, http::Response& w,
                                 const http::Request& r) = 0;
  virtual commerr::Error Mkcol(const ctx::Context& c, const http::Request& r) = 0;
  virtual commerr::Result<bool> Move(const ctx::Context& c, const http::Request& r,
                                     const Href& dest, bool overwrite) = 0;
  virtual commerr::Result<OptionsResult> Options(const ctx::Context& c, const http::Request& r) = 0;
  virtual commerr::Result<MultiStatus> PropFind(const ctx::Context& c, const http::Request& r,
                                                const internal::PropFind& body, Depth depth) = 0;
  virtual commerr::Result<internal::Response> PropPatch(const ctx::Context& c,
                                                        const http::Request& r,
                                                        const PropertyUpdate& body) = 0;
  // The stored resource's href when the backend reports one (sent as "Location").
  virtual commerr::Result<std::optional<Href>> Put(const ctx::Context& c,
                                                   const http::Request& r) = 0;
};

// Dispatches one request by its exact method; holds nothing else.
struct Handler {
  Backend* backend = nullptr;
  void ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const;
};

// Answers err: the code of the first HTTPError met by unwrapping it once its trace is
// removed (500 without one); an XML body when the chain holds an Error element, otherwise
// AnswerText and a newline as plain text.
void ServeError(http::Response& w, const commerr::Error& err);

// The discovery redirect of a protocol ("caldav", "carddav"): status to the principal path,
// or 500 "<protocol>: failed to determine current user principal" when there is none.
void ServeWellKnownRedirect(http::Response& w, std::string_view protocol,
                            const commerr::Result<std::string>& principal, int status);

// Adds the XML content type to the answer and writes the XML declaration; the returned
// writer appends to the answer's body.
XmlWriter ServeXML(http::Response& w);
// A 207 answer holding ms.
void ServeMultiStatus(http::Response& w, const MultiStatus& ms);

// A 207 answer written one response at a time, for answers that grow with what the
// client asks: what gathers is sent through the server's stream once it passes a bound, so
// that the answer is never held whole (into w.body when no stream is offered). Finish ends
// it and says what becomes of a failure: until the first piece has gone out, the failure
// is still answered on its own (ServeError); after it, the stream is aborted, so that the
// server closes the connection without ending the body and the client sees it cut short.
class MultiStatusWriter {
 public:
  // Pieces sent once this much has gathered.
  static constexpr size_t kFlushBytes = 64 << 10;

  MultiStatusWriter(const ctx::Context& c, http::Response& w);
  // False when the answer can no longer reach anyone (the client has gone, the request or
  // the server is ending): the caller stops making it.
  bool Add(const internal::Response& r);
  // Ends the answer, given what stopped its making: none when every response was added,
  // ErrAnswerGone when the answer could no longer be delivered, or a failure.
  //  - Nothing has gone out yet: a failure is returned, to be answered in place of the 207,
  //    and so is an answer that can no longer be delivered (an HTTPError 503: the request
  //    ended first); otherwise the document is ended and sent.
  //  - Something has gone out: a failure, or an answer no longer delivered, aborts the
  //    stream and gives none (a failure goes to the log); otherwise the document is ended
  //    and the rest sent.
  commerr::Error Finish(const commerr::Error& err);

 private:
  bool Gone() const { return gone_ || c_.Done(); }
  bool Flush();

  const ctx::Context& c_;
  http::Response& w_;
  std::string buf_;
  XmlWriter x_;
  bool gone_ = false;
  // A piece has gone out through the server's stream.
  bool sent_ = false;
};

// What a store's visitor answers once the answer can no longer be delivered: the store
// stops reading.
inline const commerr::Error ErrAnswerGone = commerr::New("webdav: answer no longer delivered");

// How many paths one store read is given while answering a multiget or a query: a store
// hands over the objects of a read in any order, and their answers go out in the order of
// the paths, so those that come early wait for the ones before them, at most this many.
inline constexpr size_t kAnswerWindow = 100;

// Reads the objects at paths (each once) through read(some paths, visitor), kAnswerWindow
// paths at a time, and adds their answers to out in the order of paths. An object the
// store could not give is answered with its error under the href hrefOf names (none: left
// out); one it gave, when keep (which may change it) holds, with respond's answer; a path
// the store did not hand over is left out. The first error of read or respond is the
// result, ErrAnswerGone once out can no longer deliver; hand it to out.Finish.
template <class Object, class Read, class Keep, class Respond>
commerr::Error AnswerInOrder(
    MultiStatusWriter& out, const std::vector<std::string>& paths, Read read,
    const std::function<std::optional<std::string>(const std::string&)>& hrefOf, Keep keep,
    Respond respond) {
  for (size_t from = 0; from < paths.size(); from += kAnswerWindow) {
    const std::vector<std::string> window(
        paths.begin() + from, paths.begin() + std::min(paths.size(), from + kAnswerWindow));
    std::unordered_map<std::string_view, size_t> slotOf;
    for (size_t i = 0; i < window.size(); ++i) slotOf.try_emplace(window[i], i);
    std::vector<std::optional<internal::Response>> answers(window.size());
    std::vector<bool> done(window.size());
    size_t next = 0;
    // Adds the answers whose turn has come; all: the rest of the window too.
    auto addReady = [&](bool all) {
      for (; next < window.size() && (all || done[next]); ++next) {
        if (answers[next] && !out.Add(*answers[next])) return false;
        answers[next].reset();
      }
      return true;
    };
    commerr::Error err =
        read(window, [&](const std::string& path, commerr::Result<Object> obj) -> commerr::Error {
          auto at = slotOf.find(path);
          if (at == slotOf.end() || done[at->second]) return {};
          const size_t i = at->second;
          done[i] = true;
          if (!obj) {
            if (std::optional<std::string> href = hrefOf(path))
              answers[i] = NewErrorResponse(*href, obj.error());
          } else if (keep(*obj)) {
            auto resp = respond(*obj);
            if (!resp) return resp.error();
            answers[i] = std::move(*resp);
          }
          return addReady(false) ? commerr::Error() : ErrAnswerGone;
        });
    if (err) return err;
    if (!addReady(true)) return ErrAnswerGone;
  }
  return {};
}
// The answers of listed objects, in order: respond's first error, or ErrAnswerGone once out
// can no longer deliver; hand it to out.Finish.
template <class Objects, class Respond>
commerr::Error WriteAll(MultiStatusWriter& out, const Objects& objects, Respond respond) {
  for (const auto& obj : objects) {
    auto resp = respond(obj);
    if (!resp) return resp.error();
    if (!out.Add(*resp)) return ErrAnswerGone;
  }
  return {};
}
// The paths of listed objects, which are let go: their data is read afresh.
template <class Objects>
std::vector<std::string> TakePaths(Objects& objects) {
  std::vector<std::string> paths;
  paths.reserve(objects.size());
  for (const auto& obj : objects) paths.push_back(obj.Path);
  objects.clear();
  return paths;
}

// Reads the request body into record: the media type must be XML and the root element the
// record's declared name, namespace included; any failure is an HTTPError with code 400.
commerr::Error DecodeXMLRootRequest(const http::Request& r, RawXMLValue& root);
template <class T>
commerr::Error DecodeXMLRequest(const http::Request& r, T& record) {
  RawXMLValue root;
  if (commerr::Error err = DecodeXMLRootRequest(r, root)) return err;
  if (commerr::Error err = CheckElementName(*root.XMLName(), T::XMLName))
    return MakeHTTPError(400, err);
  if (commerr::Error err = record.UnmarshalXML(root)) return MakeHTTPError(400, err);
  return {};
}

// The media type of a Content-Type value ("type/subtype" of tokens, then parameters of
// token=token or token=quoted-string) in lower case without its parameters; a value of any
// other form fails with the texts of the standard media-type parser ("mime: no media type",
// "mime: invalid media parameter", ...).
commerr::Result<std::string> ParseMediaType(std::string_view value);

// "0", "1" or "infinity", exactly; anything else is the plain error
// "webdav: invalid Depth value".
commerr::Result<Depth> ParseDepth(std::string_view s);
// "T" or "F"; anything else is the plain error "webdav: invalid Overwrite value".
commerr::Result<bool> ParseOverwrite(std::string_view s);

// Produces one property's value from the requested element: a record (EncodeRawXMLElement)
// or a raw value.
using PropFindFunc = std::function<commerr::Result<RawXMLValue>(const RawXMLValue& requested)>;
using PropFindFuncs = std::map<Name, PropFindFunc>;

// The PROPFIND answer for the resource at path from its property functions: names only
// for propname, every property for allprop, the requested ones for prop (unknown ones
// under 404). A function's failure puts the property, empty, under the failure's code when
// the failure is itself an HTTPError, else under 500. A function for resourcetype is added
// to props when it lacks one.
commerr::Result<internal::Response> NewPropFindResponse(const std::string& path,
                                                        const internal::PropFind& body,
                                                        PropFindFuncs& props);

}  // namespace webdav::internal
