// The generic WebDAV handler on the project's HTTP server over an in-process backend
// double, for the HTTP-level tests (tests/test_webdav_core.py). Serves the port given as the
// first argument (0: any free one) on every local address, as the DAV service does, prints
// "PORT <n>" once listening, and stops when its standard input ends.
//
// The first path segment chooses the double's behaviour: "/ok/..." succeeds; "/fail/<kind>"
// fails every method with the error named by kind (see Failure); "/nobackend" has none.
// The double reports the arguments it received in the header "X-Double".
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "libs/osteltypes/errors.h"
#include "libs/webdav/internal/handler.h"
#include "web/server.h"

namespace {

using namespace webdav::internal;

// kEcho is answered in PROPFIND with the requested element unchanged. PropPatch refuses a set of
// kDenied with 403.
const Name kEcho{"urn:x", "echo"};
const Name kDenied{"urn:x", "denied"};

// Maps the kind named in the path to the error that every method returns. The traced and wrapped
// kinds put the same base errors under Trace or Wrap layers. An unknown kind still gives an error,
// so any "/fail/..." path fails.
commerr::Error Failure(std::string_view kind) {
  if (kind == "http403") return HTTPErrorf(403, "no access");
  if (kind == "http403-traced") return commerr::Trace(HTTPErrorf(403, "no access"));
  if (kind == "deep-traced")
    return commerr::Trace(MakeHTTPError(404, commerr::Trace(commerr::New("lookup failed"))));
  if (kind == "wrapped-http") return commerr::Wrap(MakeHTTPError(404), "wrapped not found");
  if (kind == "plain") return commerr::New("backend broke");
  if (kind == "traced-plain") return commerr::Trace(commerr::Trace(commerr::New("backend broke")));
  if (kind == "etag") return osteltypes::EtagError;
  if (kind == "etag-traced") return commerr::Trace(osteltypes::EtagError);
  // The need-privileges element is built once for both error-element kinds, which carry it inside
  // a 409.
  Error element{{NewRawXMLElement({"DAV:", "need-privileges"})}};
  if (kind == "error-element") return MakeHTTPError(409, element.AsError());
  if (kind == "error-element-traced") return commerr::Trace(MakeHTTPError(409, element.AsError()));
  return commerr::New("unknown failure kind");
}

// Backend double made anew for each request. fail_ is set from the path when the object is built,
// and every method that can fail returns fail_ first when it is set. Under "/ok/..." fail_ stays
// empty, so Delete, Mkcol and HeadGet return no error.
class Double final : public Backend {
 public:
  Double(const web::Request& r, web::Response& w) : w_(w) {
    // substr(6) skips "/fail/", so "/fail/etag-traced" gives the kind "etag-traced".
    if (r.path.starts_with("/fail/")) fail_ = Failure(std::string_view(r.path).substr(6));
  }

  commerr::Result<bool> Copy(const ctx::Context&, const web::Request&, const Href& dest,
                             bool recursive, bool overwrite) override {
    if (fail_) return commerr::Unexpected(fail_);
    Report(fmt::format("dest={} recursive={} overwrite={}", dest.String(), recursive, overwrite));
    // The result is true only for a destination path ending in "/new", which lets tests steer the
    // bool the handler receives.
    return dest.Path.ends_with("/new");
  }
  commerr::Error Delete(const ctx::Context&, const web::Request&) override { return fail_; }
  // Begins its answer before it fails, as a backend streaming a body may.
  commerr::Error HeadGet(const ctx::Context&, web::Response& w, const web::Request&) override {
    // Status, header and body are already set when fail_ is returned, so tests can see what the
    // handler does with a failure after a partial answer.
    w.status = 200;
    w.headers.Set("Content-Type", "text/calendar");
    w.body = "hello\n";
    return fail_;
  }
  commerr::Error Mkcol(const ctx::Context&, const web::Request&) override { return fail_; }
  commerr::Result<bool> Move(const ctx::Context&, const web::Request&, const Href& dest,
                             bool overwrite) override {
    if (fail_) return commerr::Unexpected(fail_);
    Report(fmt::format("dest={} overwrite={}", dest.String(), overwrite));
    return dest.Path.ends_with("/new");
  }
  commerr::Result<OptionsResult> Options(const ctx::Context&, const web::Request&) override {
    if (fail_) return commerr::Unexpected(fail_);
    return OptionsResult{{"calendar-access"}, {"OPTIONS", "GET", "PROPFIND"}};
  }
  commerr::Result<MultiStatus> PropFind(const ctx::Context&, const web::Request& r,
                                        const webdav::internal::PropFind& body,
                                        Depth depth) override {
    if (fail_) return commerr::Unexpected(fail_);
    Report(fmt::format("depth={} allprop={}", DepthText(depth), body.AllProp));
    // A large answer: one response per member.
    int members = r.path == "/ok/many" ? 1000 : depth == Depth::kOne ? 1 : 0;
    std::vector<Response> responses;
    // i = -1 is the requested path itself, and members follow as path + i + ".ics". For example,
    // "/ok/c" at depth one gives "/ok/c" and "/ok/c0.ics".
    for (int i = -1; i < members; ++i) {
      PropFindFuncs props = Producers();
      auto resp =
          NewPropFindResponse(i < 0 ? r.path : fmt::format("{}{}.ics", r.path, i), body, props);
      // A failure building any single response fails the whole PROPFIND.
      if (!resp) return commerr::Unexpected(resp.error());
      responses.push_back(std::move(*resp));
    }
    return NewMultiStatus(std::move(responses));
  }
  commerr::Result<Response> PropPatch(const ctx::Context&, const web::Request& r,
                                      const PropertyUpdate& body) override {
    if (fail_) return commerr::Unexpected(fail_);
    Response resp = NewOKResponse(r.path);
    // Only the names of the sent properties are echoed back, as empty elements. kDenied gets 403,
    // every other set gets 200, and every removal gets 200.
    for (const auto& set : body.Set)
      for (const RawXMLValue& v : set.Prop.Raw)
        resp.EncodeProp(v.XMLName() == kDenied ? 403 : 200, NewRawXMLElement(*v.XMLName()));
    for (const auto& remove : body.Remove)
      for (const RawXMLValue& v : remove.Prop.Raw)
        resp.EncodeProp(200, NewRawXMLElement(*v.XMLName()));
    return resp;
  }
  commerr::Result<std::optional<Href>> Put(const ctx::Context&, const web::Request& r) override {
    if (fail_) return commerr::Unexpected(fail_);
    // This path returns an href whose path contains a space.
    if (r.path == "/ok/put-href") return Href::OfPath("/ok/a b.ics");
    return std::nullopt;
  }

 private:
  static PropFindFuncs Producers() {
    using R = commerr::Result<RawXMLValue>;
    // displayname is "Double", and the etag value has a quote inside it. Content type and length
    // are both refused with 403, one through Unexpected and one through Err. kEcho returns the
    // requested element unchanged.
    return {
        {DisplayNameName,
         [](const RawXMLValue&) -> R { return EncodeRawXMLElement(DisplayName{"Double"}); }},
        {GetETagName,
         [](const RawXMLValue&) -> R { return EncodeRawXMLElement(GetETag{ETag{"e\"1"}}); }},
        {GetContentTypeName,
         [](const RawXMLValue&) -> R { return commerr::Unexpected(HTTPErrorf(403, "hidden")); }},
        {GetContentLengthName,
         [](const RawXMLValue&) -> R { return commerr::Err(HTTPErrorf(403, "hidden")); }},
        {kEcho, [](const RawXMLValue& requested) -> R { return requested; }},
    };
  }
  // Set replaces any earlier value, so X-Double holds the last report made on this response.
  void Report(std::string text) { w_.headers.Set("X-Double", std::move(text)); }

  // This is the response of the request being served. The Double lives on the handler's stack, so
  // it never outlives that response.
  web::Response& w_;
  commerr::Error fail_;
};

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument gives 0, which means any free port.
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The server signals this once it has stopped. main waits on it before exiting.
  auto done = std::make_shared<util::Done>(1);
  web::ServerOptions opts;
  // endl flushes, so a test reading the pipe sees the line as soon as the server listens.
  opts.on_listen = [](int p) { std::cout << "PORT " << p << std::endl; };
  web::Handler handler = [](const ctx::Context& rc, const web::Request& r, web::Response& w) {
    Double backend(r, w);
    // "/nobackend" gives the handler a null backend. Every other path uses the request's Double.
    Handler h{r.path == "/nobackend" ? nullptr : &backend};
    h.ServeHTTP(rc, r, w);
  };
  // The server runs until c is cancelled. The jthread joins when main returns.
  std::jthread server(
      [&, &c = c] { web::StartServer(c, port, std::nullopt, handler, done, opts); });
  std::string line;
  // Input is read and discarded. Only end of input matters.
  while (std::getline(std::cin, line)) {
  }
  // The context is cancelled first, then main waits for the server to report it has stopped, so
  // the process does not exit while a request is still being served.
  cancel();
  done->Receive();
  return 0;
}
