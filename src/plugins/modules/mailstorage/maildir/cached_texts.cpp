/*
 * Builds the IMAP texts cached per message: the ENVELOPE text from header fields, the BODY or
 * BODYSTRUCTURE text by walking the MIME tree, and a packed string of the search header fields
 * with a matcher over it. Structure recurses into each multipart part and into an attached
 * message, which it re-parses from its CRLF body into a message view. SearchFieldsOf writes
 * records that PackedMatch reads back, so their layouts must change together.
 */
#include "plugins/modules/mailstorage/maildir/cached_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/imapgrammar/body_texts.h"
#include "libs/journal/journal.h"
#include "libs/rawmessage/entity.h"
#include "plugins/modules/mailstorage/maildir/message_view.h"

namespace plugins::modules::mailstorage::maildir {

using imapgrammar::AddressList;
using imapgrammar::BodyExtension;
using imapgrammar::BodyParams;
using imapgrammar::Crlf;
using imapgrammar::Literal;
using imapgrammar::Quote;
using imapgrammar::QuoteOrNil;
using imapgrammar::TypeParts;
using imapgrammar::ValidUtf8;
using osteltypes::ImapMessage;

namespace {

// The cast keeps isspace defined for bytes above 0x7f, which are negative as plain char.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Ten NILs, one per envelope field; used for an attached message past the depth bound or when even
// its empty parse fails.
const std::string kEmptyEnvelope = "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)";

std::string Structure(const ctx::Context& c, ImapMessage& m, bool extended, int depth) {
  auto h = m.GetHeader();
  if (auto mp = m.IsMultipart() ? m.MultipartReader() : nullptr) {
    std::string parts;
    while (true) {
      auto part = mp->NextPart();
      // Any error ends the part list; only errors other than end of input are logged, so a broken
      // multipart still yields the parts read before it.
      if (!part) {
        if (!commerr::Is(part.error(), osteltypes::ErrEOF)) journal::Debug(c, part.error());
        break;
      }
      // Parts of a multipart keep the same depth; only an attached message adds one.
      parts += Structure(c, **part, extended, depth);
    }
    std::string out = "(" + parts + " " + Quote(TypeParts(*h).second);
    if (extended) out += " " + BodyParams(*h) + " " + BodyExtension(*h);
    return out + ")";
  }
  auto body = m.GetBody();
  const std::string_view raw = body ? std::string_view(*body) : std::string_view();
  // The body as rebuilt with CRLF line ends is needed whole only for an attached message.
  const imapgrammar::CrlfMeasure rebuilt = imapgrammar::MeasureCrlf(raw);
  auto [type, sub] = TypeParts(*h);
  std::string cte = Trim(h->Get("Content-Transfer-Encoding"));
  std::string out = fmt::format("({} {} {} {} {} {} {}", Quote(type), Quote(sub), BodyParams(*h),
                                QuoteOrNil(Trim(h->Get("Content-ID"))),
                                QuoteOrNil(Trim(h->Get("Content-Description"))),
                                Quote(cte.empty() ? "7bit" : cte), rebuilt.size);
  const size_t lines = rebuilt.lines;
  if (imapgrammar::IsAttachedMessage(*h)) {
    // The embedded message is walked like the message itself, under the same depth bound.
    std::string env = kEmptyEnvelope, inner = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0)";
    // At kMaxMimeDepth the attached message is not parsed, and the empty envelope and the empty
    // text/plain structure are written.
    if (depth < rawmessage::kMaxMimeDepth) {
      auto rw = helpers::NewBytesReaderWriter(c, Crlf(raw));
      auto e = rawmessage::Read(rw);
      if (!e) {
        journal::Debug(c, e.error());
        // An unparsable attached message is replaced by the parse of empty input, so its envelope
        // and structure come out empty rather than failing the whole text.
        e = rawmessage::Read(helpers::NewBytesReaderWriter(c, ""));
      }
      if (e) {
        auto view =
            NewMessageView({}, std::make_shared<rawmessage::RawEntity>(std::move(*e)), nullptr);
        env = EnvelopeText(c, *view->GetHeader());
        inner = Structure(c, *view, extended, depth + 1);
      }
    }
    out += fmt::format(" {} {} {}", env, inner, lines);
  } else if (helpers::utf8::AsciiUpper(type) == "TEXT") {
    out += fmt::format(" {}", lines);
  }
  // The NIL is the body MD5 field, which only the single-part extension carries.
  if (extended) out += " NIL " + BodyExtension(*h);
  return out + ")";
}

}  // namespace

std::string EnvelopeText(const ctx::Context& c, osteltypes::ImapMessageHeader& h) {
  std::string subject = h.Get("Subject");
  // Empty gives NIL; subjects up to 100 bytes are quoted, longer ones sent as a literal with CRLF
  // line ends and valid UTF-8.
  std::string subj = subject.empty()         ? "NIL"
                     : subject.size() <= 100 ? Quote(subject)
                                             : Literal(ValidUtf8(Crlf(subject)));
  std::string from = AddressList(c, h.Get("From"));
  // An empty Sender or Reply-To reuses the From text.
  std::string sender = h.Get("Sender"), reply_to = h.Get("Reply-To");
  return fmt::format("({} {} {} {} {} {} {} {} {} {})", QuoteOrNil(h.Get("Date")), subj, from,
                     sender.empty() ? from : AddressList(c, sender),
                     reply_to.empty() ? from : AddressList(c, reply_to),
                     AddressList(c, h.Get("To")), AddressList(c, h.Get("Cc")),
                     AddressList(c, h.Get("Bcc")), QuoteOrNil(h.Get("In-Reply-To")),
                     QuoteOrNil(h.Get("Message-ID")));
}

std::string BodyStructText(const ctx::Context& c, ImapMessage& m, bool extended) {
  return Structure(c, m, extended, 0);
}

std::string SearchFieldsOf(osteltypes::ImapMessageHeader& h) {
  std::string out;
  for (size_t i = 0; i < std::size(kSearchHeaderKeys); ++i) {
    auto fields = h.FieldsByKey(kSearchHeaderKeys[i].second);
    while (fields && fields->Next()) {
      std::string v = helpers::utf8::ToLower(helpers::DecodeRFC2047(fields->Value()));
      // Values longer than UINT32_MAX bytes are cut to the length that fits.
      const auto len = static_cast<uint32_t>(std::min<size_t>(v.size(), UINT32_MAX));
      // Each record is one byte of index into kSearchHeaderKeys, four length bytes low byte first,
      // then the value; Subject "Hi" becomes 0x03, 0x02 0x00 0x00 0x00, "hi".
      out += static_cast<char>(i);
      for (int b = 0; b < 4; ++b) out += static_cast<char>((len >> (8 * b)) & 0xff);
      out.append(v, 0, len);
    }
  }
  return out;
}

bool PackedMatch(std::string_view packed, size_t field, std::string_view want) {
  while (packed.size() >= 5) {
    const auto key = static_cast<unsigned char>(packed[0]);
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i)
      len |= uint32_t{static_cast<unsigned char>(packed[1 + i])} << (8 * i);
    packed.remove_prefix(5);
    // A record claiming more bytes than remain ends the search as no match; fewer than 5 trailing
    // bytes are skipped by the loop.
    if (len > packed.size()) return false;
    // An empty want matches any record of the field, since finding an empty view returns position
    // 0.
    if (key == field && packed.substr(0, len).find(want) != std::string_view::npos) return true;
    packed.remove_prefix(len);
  }
  return false;
}

}  // namespace plugins::modules::mailstorage::maildir
