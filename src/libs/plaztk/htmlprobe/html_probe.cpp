/*
 * Wraps a libxml2 HTML document. The constructor parses once while collecting the parser's
 * messages. Each query builds an XPath context, evaluates the expression and frees both through
 * XPathResult when it returns. When no document was parsed, every query yields zero or nothing.
 */
#include "libs/plaztk/htmlprobe/html_probe.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace plaztk::htmlprobe {

struct Doc::Impl {
  htmlDocPtr doc = nullptr;
  ~Impl() {
    if (doc) xmlFreeDoc(doc);
  }
};

namespace {

// Trailing line feeds are trimmed; a message without text is recorded as unknown error.
void CollectError(void* ctx, xmlErrorPtr err) {
  auto* errors = static_cast<std::vector<std::string>*>(ctx);
  std::string msg = err && err->message ? err->message : "unknown error";
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (msg.rfind("Tag ", 0) == 0 && msg.find(" invalid") != std::string::npos) return;
  errors->push_back(msg);
}

struct XPathResult {
  xmlXPathContextPtr ctx = nullptr;
  xmlXPathObjectPtr obj = nullptr;
  ~XPathResult() {
    if (obj) xmlXPathFreeObject(obj);
    if (ctx) xmlXPathFreeContext(ctx);
  }
  xmlNodeSetPtr nodes() const { return obj ? obj->nodesetval : nullptr; }
};

}  // namespace

Doc::Doc(std::string_view html) : impl_(std::make_unique<Impl>()) {
  // The handler is installed only for this parse and removed right after, so later libxml2
  // messages do not reach this object's errors_.
  xmlSetStructuredErrorFunc(&errors_, CollectError);
  // NOBLANKS drops whitespace-only text nodes and NONET keeps the parser off the network.
  impl_->doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NONET | HTML_PARSE_NOBLANKS);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!impl_->doc) errors_.push_back("document not parsed");
}

Doc::~Doc() = default;

static void Eval(htmlDocPtr doc, const std::string& xpath, XPathResult& r) {
  if (!doc) return;
  r.ctx = xmlXPathNewContext(doc);
  if (!r.ctx) return;
  r.obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), r.ctx);
}

size_t Doc::Count(const std::string& xpath) const {
  XPathResult r;
  Eval(impl_->doc, xpath, r);
  xmlNodeSetPtr ns = r.nodes();
  return ns ? static_cast<size_t>(ns->nodeNr) : 0;
}

std::vector<std::string> Doc::Strings(const std::string& xpath) const {
  XPathResult r;
  Eval(impl_->doc, xpath, r);
  std::vector<std::string> out;
  xmlNodeSetPtr ns = r.nodes();
  if (!ns) return out;
  for (int i = 0; i < ns->nodeNr; ++i) {
    // xmlNodeGetContent returns a copy the caller must free with xmlFree; a null copy becomes an
    // empty string.
    xmlChar* s = xmlNodeGetContent(ns->nodeTab[i]);
    out.emplace_back(s ? reinterpret_cast<const char*>(s) : "");
    if (s) xmlFree(s);
  }
  return out;
}

std::string Doc::String(const std::string& xpath) const {
  // When several nodes match, only the first of the list is returned.
  auto v = Strings(xpath);
  return v.empty() ? std::string() : v.front();
}

}  // namespace plaztk::htmlprobe
