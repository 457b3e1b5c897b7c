// XML as the DAV layer reads and writes it: tokens, the raw value that keeps a received
// element whole, the streaming writer every DAV answer goes through, and the reader of
// request bodies.
//
// Writing rules, held by XmlWriter so that no caller can break them: an element with a
// namespace declares it as the default namespace on itself (never a prefix), even when its
// parent declares the same; an element of a record without a namespace lies in its parent's;
// no indentation; an empty element is a start tag and an end tag; a carriage return is always
// "&#xD;". Whatever texts, attribute values, comments and processing instructions hold, the
// output is well-formed UTF-8 XML (a directive, which only code writes, is the caller's care).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/webdav/internal/names.h"

namespace webdav::internal {

struct Attr {
  Name name;
  std::string value;
};
struct StartElement {
  Name name;
  std::vector<Attr> attrs;
};
struct EndElement {
  Name name;
};
struct CharData {
  std::string text;
};
struct Comment {
  std::string text;
};
struct ProcInst {
  std::string target;
  std::string inst;
};
struct Directive {
  std::string text;
};
using Token = std::variant<StartElement, EndElement, CharData, Comment, ProcInst, Directive>;

class XmlWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit XmlWriter(std::string& out) : out_(out) {}

  // The start tag of a record's element (see the rules above).
  void Start(const Name& name, const std::vector<Attr>& attrs = {});
  // A start tag as it was received: one without a namespace inside a default namespace
  // declares xmlns="" so that it stays without one when read back.
  void StartReceived(const StartElement& s);
  void End();
  void Text(std::string_view s);
  void Comment(std::string_view s);
  void ProcInst(std::string_view target, std::string_view inst);
  void Directive(std::string_view s);

  void TextElement(const Name& name, std::string_view text) {
    Start(name);
    Text(text);
    End();
  }
  void EmptyElement(const Name& name) {
    Start(name);
    End();
  }

 private:
  void OpenTag(const Name& name, const std::vector<Attr>& attrs, bool received);

  std::string& out_;
  struct Open {
    std::string local;
    std::string default_ns;  // in scope inside the element
  };
  std::vector<Open> open_;
};

// Something that writes itself as one element: a record of this layer or of the CalDAV and
// CardDAV layers.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual void MarshalXML(XmlWriter& w) const = 0;
};

class TokenStream;

// An element kept as it was received (start tag with its attributes, and its children:
// elements, texts, comments, processing instructions), or a leaf token, or a marshal-only
// value that writes a record in its place. A value read from XML never holds an end tag.
struct RawXMLValue {
  Token tok = CharData{};
  std::vector<RawXMLValue> children;
  std::shared_ptr<const Marshaler> out;

  // Writes the value: a marshal-only one as its record, an element with its kept tag and
  // children, a leaf as its token.
  void MarshalXML(XmlWriter& w) const;
  // The element's name; none for a leaf or a marshal-only value.
  std::optional<Name> XMLName() const;
  const StartElement* Start() const { return out ? nullptr : std::get_if<StartElement>(&tok); }
  // The tokens of the value, end tags included. A marshal-only value, or one holding such
  // a child, cannot be read back: that is a programming error, never the doing of a request.
  commerr::Result<TokenStream> TokenReader() const;
  // Fills record from this element; the element must carry the record's declared name.
  template <class T>
  commerr::Error Decode(T& record) const {
    if (commerr::Error err = CheckDecodable(T::XMLName)) return err;
    return record.UnmarshalXML(*this);
  }

 private:
  commerr::Error CheckDecodable(const Name& want) const;
};

class TokenStream {
 public:
  explicit TokenStream(const RawXMLValue& v) : v_(&v) {}
  // The next token, or none at the end.
  std::optional<Token> Next();

 private:
  const RawXMLValue* v_;
  bool started_ = false;
  bool ended_ = false;
  size_t index_ = 0;
  std::unique_ptr<TokenStream> child_;
};

// The marshal-only value of a record.
template <class T>
RawXMLValue EncodeRawXMLElement(T record) {
  struct Holder final : Marshaler {
    explicit Holder(T r) : r(std::move(r)) {}
    void MarshalXML(XmlWriter& w) const override { r.MarshalXML(w); }
    T r;
  };
  RawXMLValue v;
  v.out = std::make_shared<Holder>(std::move(record));
  return v;
}

RawXMLValue NewRawXMLElement(Name name, std::vector<Attr> attrs = {},
                             std::vector<RawXMLValue> children = {});

// Fails with the texts a strict XML decoder gives when an element is not the one expected.
commerr::Error CheckElementName(const Name& have, const Name& want);

// The texts directly inside an element (not those of its child elements), in order.
std::string CharDataOf(const RawXMLValue& element);
// Whether v is a child element that a record field of the given name takes: the local
// name must match, and the namespace too when the field names one.
bool FieldMatches(const RawXMLValue& v, const Name& field);

// Limits of ReadXMLElement that keep a hostile body from costing more than a fair one.
inline constexpr size_t kMaxXMLBody = size_t(4) << 20;
inline constexpr int kMaxXMLDepth = 64;
inline constexpr int kMaxXMLAttrsPerElement = 64;
inline constexpr size_t kMaxXMLAttrValue = 64 << 10;
inline constexpr int kMaxXMLPrefixDeclarations = 256;

// Reads body as one XML document and returns its root element whole. The reader never
// touches the network, expands no entity and refuses a document that declares any. An
// empty body fails with "EOF", anything else not well-formed (or beyond the limits above)
// with "XML syntax error on line N: ..." in one short line.
commerr::Result<RawXMLValue> ReadXMLElement(std::string_view body);

}  // namespace webdav::internal
