// REPORT (RFC 6352 section 8): addressbook-query and addressbook-multiget, and the
// address-data request inside them.
#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::carddav {

namespace {

using internal::Name;
using internal::RawXMLValue;

commerr::Error BadReport(std::string text) {
  return internal::MakeHTTPError(400, commerr::New(std::move(text)));
}

commerr::Result<AddressDataRequest> DataRequestOf(const internal::PropFind& props) {
  if (!props.Prop) return AddressDataRequest{};
  return decodeAddressDataReq(props.Prop->Get(addressDataName));
}

// nresults: an unsigned decimal; one that does not fit a signed 64-bit count reads as 0.
commerr::Result<int64_t> ReadLimit(const RawXMLValue& limit) {
  for (const RawXMLValue& n : limit.children) {
    const auto* s = n.Start();
    if (!s || s->name.Local != "nresults") continue;
    std::string text = internal::CharDataOf(n);
    if (text.empty()) return commerr::Unexpected(BadReport("carddav: invalid nresults value"));
    uint64_t v = 0;
    bool overflow = false;
    for (char ch : text) {
      if (ch < '0' || ch > '9')
        return commerr::Unexpected(BadReport(
            fmt::format("carddav: invalid nresults value: {}", helpers::utf8::Quote(text))));
      if (v > (std::numeric_limits<uint64_t>::max() - (ch - '0')) / 10) overflow = true;
      v = v * 10 + uint64_t(ch - '0');
    }
    if (overflow || v > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
    return int64_t(v);
  }
  return commerr::Unexpected(BadReport("carddav: limit without nresults"));
}

// The answers for the objects at paths, in their order, written as they are read. A path
// whose object is not there is answered with its error under the href the client wrote
// (asWritten maps the paths to them), or left out without asWritten.
commerr::Error WriteObjects(const ctx::Context& c, const carddav::Backend* store,
                            const backend& adapter, const internal::PropFind& props,
                            const std::vector<std::string>& paths, const AddressDataRequest& req,
                            internal::MultiStatusWriter& out,
                            const std::unordered_map<std::string, std::string>* asWritten) {
  return out.Finish(internal::AnswerInOrder<AddressObject>(
      out, paths,
      [&](const std::vector<std::string>& some, const Backend::EachAddressObject& each) {
        return store->GetAddressObjects(c, some, req, each);
      },
      [asWritten](const std::string& path) -> std::optional<std::string> {
        if (!asWritten) return std::nullopt;
        auto href = asWritten->find(path);
        return href == asWritten->end() ? path : href->second;
      },
      [](const AddressObject&) { return true; },
      [&](const AddressObject& obj) { return adapter.propFindAddressObject(c, props, obj); }));
}

commerr::Error handleQuery(const ctx::Context& c, const carddav::Backend* store,
                           const std::string& prefix, const http::Request& r, http::Response& w,
                           const RawXMLValue& root) {
  internal::PropFind props;
  AddressBookQuery query;
  std::optional<xmlFilter> filter;
  std::optional<int64_t> limit;
  for (const RawXMLValue& child : root.children) {
    if (commerr::Error err = internal::ReadPropPart(child, props))
      return internal::MakeHTTPError(400, err);
    const auto* s = child.Start();
    if (!s) continue;
    if (s->name.Local == "filter") {
      auto f = readFilter(child);
      if (!f) return f.error();
      filter = std::move(*f);
    }
    if (s->name.Local == "limit") {
      if (commerr::Error err = internal::CheckElementName(s->name, {kNamespace, "limit"}))
        return internal::MakeHTTPError(400, err);
      auto n = ReadLimit(child);
      if (!n) return n.error();
      limit = *n;
    }
  }
  auto data = DataRequestOf(props);
  if (!data) return data.error();
  query.DataRequest = std::move(*data);
  if (filter) {
    query.FilterTest = filter->Test;
    for (const xmlPropFilter& pf : filter->Props) {
      auto decoded = decodePropFilter(pf);
      if (!decoded) return internal::MakeHTTPError(400, decoded.error());
      query.PropFilters.push_back(std::move(*decoded));
    }
  }
  if (limit) {
    query.Limit = *limit;
    // No result asked for: nothing to ask the store.
    if (*limit == 0) {
      internal::ServeMultiStatus(w, internal::NewMultiStatus({}));
      return {};
    }
  }
  auto objects = store->QueryAddressObjects(c, r.path, query);
  if (!objects) return objects.error();
  backend adapter(store, prefix);
  internal::MultiStatusWriter out(c, w);
  // The cards are read only when asked for: a query for tags alone stays a listing.
  if (!props.Prop || !props.Prop->Get(addressDataName)) {
    return out.Finish(internal::WriteAll(out, *objects, [&](const AddressObject& obj) {
      return adapter.propFindAddressObject(c, props, obj);
    }));
  }
  // One removed since the listing is no longer part of the answer.
  return WriteObjects(c, store, adapter, props, internal::TakePaths(*objects), query.DataRequest,
                      out, nullptr);
}

commerr::Error handleMultiget(const ctx::Context& c, const carddav::Backend* store,
                              const std::string& prefix, const http::Request& r, http::Response& w,
                              const RawXMLValue& root) {
  internal::PropFind props;
  std::vector<internal::Href> hrefs;
  if (commerr::Error err = internal::ReadMultiget(root, props, hrefs)) return err;
  auto data = DataRequestOf(props);
  if (!data) return data.error();
  std::vector<std::string> paths;
  std::unordered_map<std::string, std::string> asWritten;
  for (const internal::Href& href : hrefs) {
    // An href relative to the book is taken below the request path as it stands.
    std::string path = href.Path.starts_with(r.path) ? href.Path : r.path + href.Path;
    if (asWritten.try_emplace(path, href.Path).second) paths.push_back(std::move(path));
  }
  backend adapter(store, prefix);
  internal::MultiStatusWriter out(c, w);
  return WriteObjects(c, store, adapter, props, paths, *data, out, &asWritten);
}

}  // namespace

commerr::Result<AddressDataRequest> decodeAddressDataReq(const RawXMLValue* addrData) {
  AddressDataRequest out;
  if (!addrData) return out;
  bool allprop = false, prop = false;
  for (const RawXMLValue& c : addrData->children) {
    const auto* s = c.Start();
    if (!s) continue;
    if (s->name.Local == "allprop") allprop = true;
    if (s->name != Name{kNamespace, "prop"}) continue;
    prop = true;
    for (const auto& a : s->attrs)
      if (a.name.Space.empty() && a.name.Local == "name") out.Props.push_back(a.value);
  }
  if (allprop && prop)
    return commerr::Unexpected(
        BadReport("carddav: only one of allprop or prop can be specified in address-data"));
  out.AllProp = allprop;
  return out;
}

commerr::Error handleReport(const ctx::Context& c, const carddav::Backend* store,
                            const std::string& prefix, const http::Request& r, http::Response& w) {
  RawXMLValue root;
  if (commerr::Error err = internal::DecodeXMLRootRequest(r, root)) return err;
  const Name& name = root.Start()->name;
  // The Depth header is not read: a query answers for the book at the request path.
  if (name == Name{kNamespace, "addressbook-query"})
    return handleQuery(c, store, prefix, r, w, root);
  if (name == Name{kNamespace, "addressbook-multiget"})
    return handleMultiget(c, store, prefix, r, w, root);
  return BadReport(fmt::format("carddav: unsupported REPORT root {} {}",
                               helpers::utf8::Quote(name.Space), helpers::utf8::Quote(name.Local)));
}

}  // namespace webdav::carddav
