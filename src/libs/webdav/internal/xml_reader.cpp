// Request bodies read with libxml2: no network, no entity expansion, no DTD loading, and no
// document that declares an entity at all (that is how a few hundred bytes grow into
// gigabytes). libxml2 2.9 compares the attributes of one element pairwise and looks
// namespace prefixes up through every declaration in scope, so a cheap scan before the parse
// caps both counts; the body size cap bounds the tree a body can build.
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "libs/helpers/utf8/utf8.h"
#include "libs/webdav/internal/xml.h"

namespace webdav::internal {
namespace {

constexpr size_t kMaxMessage = 160;

commerr::Error SyntaxError(long line, std::string_view msg) {
  return commerr::New(fmt::format("XML syntax error on line {}: {}", line, msg));
}

long LineAt(std::string_view body, size_t pos) {
  return 1 + std::count(body.begin(), body.begin() + static_cast<ptrdiff_t>(pos), '\n');
}

// Counts what the limits cover without parsing: quoted values (attributes) per tag, their
// lengths and the prefix declarations. Comments, CDATA sections and processing
// instructions are skipped; whatever else is malformed is left for the parser to report.
commerr::Error CheckShape(std::string_view b) {
  constexpr auto npos = std::string_view::npos;
  int prefixes = 0;
  size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t k = b.find(end, i);
    i = k == npos ? b.size() : k + end.size();
  };
  while ((i = b.find('<', i)) != npos) {
    std::string_view rest = b.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skip_past("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skip_past("]]>");
      continue;
    }
    if (rest.starts_with("<?")) {
      i += 2;
      skip_past("?>");
      continue;
    }
    const size_t tag = i++;
    int quoted = 0;
    while (i < b.size() && b[i] != '>' && b[i] != '<') {
      if (b[i] == '"' || b[i] == '\'') {
        size_t close = b.find(b[i], i + 1);
        if (close == npos) return {};
        if (close - i - 1 > kMaxXMLAttrValue)
          return SyntaxError(LineAt(b, i), "attribute value too long");
        if (++quoted > kMaxXMLAttrsPerElement)
          return SyntaxError(LineAt(b, tag), "too many attributes in one element");
        i = close + 1;
        continue;
      }
      if (b.compare(i, 6, "xmlns:") == 0 && ++prefixes > kMaxXMLPrefixDeclarations)
        return SyntaxError(LineAt(b, i), "too many namespace prefix declarations");
      ++i;
    }
  }
  return {};
}

// The first line of a libxml2 message, without control characters, cut short.
std::string ShortMessage(const char* message) {
  std::string_view m = message ? message : "malformed document";
  // The parser's own depth limit, in the words of ours.
  if (m.starts_with("Excessive depth")) return "elements nested too deep";
  m = m.substr(0, m.find('\n'));
  std::string out;
  while (!m.empty() && out.size() < kMaxMessage) {
    helpers::utf8::DecodedRune d = helpers::utf8::DecodeRune(m);
    m.remove_prefix(d.size);
    if (helpers::utf8::IsInvalid(d) || d.rune < 0x20 || d.rune == 0x7F) {
      out += '?';
    } else {
      helpers::utf8::AppendRune(out, d.rune);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct ParseState {
  bool entity_declared = false;
};

void StopAtEntity(void* ctx) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ParseState*>(c->_private)->entity_declared = true;
  xmlStopParser(c);
}
void RefuseEntity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  StopAtEntity(ctx);
}
void RefuseUnparsedEntity(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
  StopAtEntity(ctx);
}

std::string Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

Name NodeName(const xmlChar* local, const xmlNs* ns) {
  return Name{ns ? Str(ns->href) : std::string(), Str(local)};
}

commerr::Result<RawXMLValue> Build(xmlNode* n, int depth) {
  if (depth > kMaxXMLDepth)
    return commerr::Unexpected(SyntaxError(xmlGetLineNo(n), "elements nested too deep"));
  StartElement start{NodeName(n->name, n->ns), {}};
  for (xmlAttr* a = n->properties; a; a = a->next) {
    std::unique_ptr<xmlChar, decltype(xmlFree)> value(xmlNodeListGetString(n->doc, a->children, 1),
                                                      xmlFree);
    start.attrs.push_back({NodeName(a->name, a->ns), Str(value.get())});
  }
  RawXMLValue v;
  v.tok = std::move(start);
  for (xmlNode* c = n->children; c; c = c->next) {
    RawXMLValue leaf;
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        auto child = Build(c, depth + 1);
        if (!child) return child;
        v.children.push_back(std::move(*child));
        continue;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        leaf.tok = CharData{Str(c->content)};
        break;
      case XML_COMMENT_NODE:
        leaf.tok = Comment{Str(c->content)};
        break;
      case XML_PI_NODE:
        leaf.tok = ProcInst{Str(c->name), Str(c->content)};
        break;
      case XML_ENTITY_REF_NODE:
        return commerr::Unexpected(
            SyntaxError(xmlGetLineNo(c), "entity references are not accepted"));
      default:
        continue;
    }
    v.children.push_back(std::move(leaf));
  }
  return v;
}

}  // namespace

commerr::Result<RawXMLValue> ReadXMLElement(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return commerr::Unexpected(commerr::New("EOF"));
  if (body.size() > kMaxXMLBody) return commerr::Unexpected(SyntaxError(1, "document too large"));
  if (commerr::Error err = CheckShape(body)) return commerr::Unexpected(err);

  static std::once_flag init;
  std::call_once(init, xmlInitParser);
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
      xmlCreateMemoryParserCtxt(body.data(), static_cast<int>(body.size())), xmlFreeParserCtxt);
  if (!ctxt) return commerr::Unexpected(SyntaxError(1, "cannot start the parser"));
  // Never XML_PARSE_NOENT (entity expansion) or XML_PARSE_DTDLOAD (external DTDs).
  xmlCtxtUseOptions(ctxt.get(),
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->entityDecl = RefuseEntity;
  ctxt->sax->unparsedEntityDecl = RefuseUnparsedEntity;
  ctxt->sax->externalSubset = nullptr;
  xmlParseDocument(ctxt.get());
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(ctxt->myDoc, xmlFreeDoc);
  ctxt->myDoc = nullptr;

  if (state.entity_declared) {
    long line = ctxt->input ? ctxt->input->line : 1;
    return commerr::Unexpected(SyntaxError(line, "entity declarations are not accepted"));
  }
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // A prefix without a declaration leaves the name's namespace unknown: refused too.
  if (!ctxt->wellFormed || !ctxt->nsWellFormed || !root) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    return commerr::Unexpected(
        SyntaxError(e ? e->line : 1, ShortMessage(e ? e->message : nullptr)));
  }
  return Build(root, 1);
}

}  // namespace webdav::internal
