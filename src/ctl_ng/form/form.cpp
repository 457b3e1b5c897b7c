/*
 * Turns raw request parts into field and file maps. ParseQuery splits on '&', drops pairs that
 * contain ';', and unescapes keys and values with QueryUnescape. ParseMultipart puts a
 * Content-Type header in front of the body, lets GMime split the parts, and reads each one with
 * PartBytes. ParseForm chooses between the two by method and media type and merges everything into
 * one Parsed, keeping the first error and everything that could be read.
 */
#include "ctl_ng/form/form.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "libs/helpers/utf8/utf8.h"
#include "libs/rawmessage/gmime_init.h"

namespace ctl_ng::form {

const commerr::Error ErrInvalidEscape = commerr::New("invalid URL escape");
const commerr::Error ErrSemicolon = commerr::New("invalid semicolon separator in query");
const commerr::Error ErrNotMultipart =
    commerr::New("request Content-Type isn't multipart/form-data");
const commerr::Error ErrMalformedMultipart = commerr::New("malformed multipart form");

namespace {

// Turns a hex digit in either case into its value, e.g. 'c' and 'C' both give 12. Any other
// character gives -1, which QueryUnescape treats as a bad escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Deleter for GObject-based GMime objects. Each GPtr drops the one reference it holds when it
// leaves scope, including on every early return.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

std::string PartBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // Any failure reads as empty content, so such a part looks the same as a field posted empty.
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  // Writing the content undoes its transfer encoding; the charset stays as sent.
  if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!bytes || !bytes->data) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

// Example: "x+y%3D" gives "x y=": '+' becomes a blank, and %3D is hi 3, lo 13, so 3*16+13 = 61. A
// '%' needs two characters after it: for "%4", i+2 is 2, which is not below the size 2, so it
// fails. Other bytes are copied as they are, with no UTF-8 check.
commerr::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return commerr::Err(ErrInvalidEscape);
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return commerr::Err(ErrInvalidEscape);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

commerr::Error ParseQuery(std::string_view query, Fields& out) {
  commerr::Error first;
  // Example: "a=1&&b" splits into "a=1", "" and "b"; the empty pair is skipped and b gets an empty
  // value.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The whole pair is dropped rather than split at the semicolon, and parsing goes on with the
    // next pair.
    if (pair.find(';') != std::string_view::npos) {
      // Only the first failure is returned. Later failures still skip their pairs.
      if (!first) first = commerr::Trace(ErrSemicolon);
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto value = QueryUnescape(raw_value);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    // operator[] creates the field on its first value and repeats append in order. Keys are
    // decoded first, so "a" and "%61" land in the same field.
    out[*key].push_back(std::move(*value));
  }
  return first;
}

std::string MediaType(std::string_view content_type) {
  // Without ';', find returns npos and substr keeps the whole value; e.g. " Multipart/Form-Data;
  // boundary=x" becomes "multipart/form-data".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string out(t);
  out = helpers::utf8::AsciiLower(out);
  return out;
}

commerr::Error ParseMultipart(std::string_view content_type, std::string_view body, Fields& fields,
                              Files& files) {
  if (MediaType(content_type) != "multipart/form-data") return commerr::Trace(ErrNotMultipart);
  // A header line may not be broken by the value we put in front of the body.
  if (content_type.find_first_of("\r\n") != std::string_view::npos)
    return commerr::Trace(ErrMalformedMultipart);
  rawmessage::EnsureGMime();

  std::string text;
  // The extra 20 covers the 14 characters of "Content-Type: " and the 4 of the blank line.
  text.reserve(content_type.size() + body.size() + 20);
  // GMime parses a whole MIME entity, so the request's Content-Type becomes its header and the
  // body follows a blank line; the boundary is read from that header. text is declared before the
  // stream and so outlives it.
  text.append("Content-Type: ").append(content_type).append("\r\n\r\n").append(body);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
  // If GMime cannot read the body as multipart, the whole body fails and nothing is added.
  if (!root || !GMIME_IS_MULTIPART(root.get())) return commerr::Trace(ErrMalformedMultipart);

  GMimeMultipart* mp = GMIME_MULTIPART(root.get());
  const int n = g_mime_multipart_get_count(mp);
  for (int i = 0; i < n; ++i) {
    GMimeObject* obj = g_mime_multipart_get_part(mp, i);
    // Parts are skipped if they are not leaf parts, lack a form-data disposition (compared
    // ignoring case), or have no non-empty name.
    if (!obj || !GMIME_IS_PART(obj)) continue;
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
    if (!disp) continue;
    const char* disposition = g_mime_content_disposition_get_disposition(disp);
    if (!disposition || g_ascii_strcasecmp(disposition, "form-data") != 0) continue;
    const char* name = g_mime_content_disposition_get_parameter(disp, "name");
    if (!name || !*name) continue;
    const char* filename = g_mime_content_disposition_get_parameter(disp, "filename");
    std::string bytes = PartBytes(GMIME_PART(obj));
    // A filename parameter, even an empty one, makes the part a file.
    if (filename) {
      files[name].push_back(File{filename, std::move(bytes)});
    } else {
      fields[name].push_back(std::move(bytes));
    }
  }
  return {};
}

Parsed ParseForm(std::string_view method, std::string_view query, std::string_view content_type,
                 std::string_view body) {
  Parsed p;
  // Only these three methods read the body. For any other method the media type stays empty and
  // neither body branch runs.
  const bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
  const std::string media = with_body ? MediaType(content_type) : std::string();
  commerr::Error body_err;
  // Values of a url-encoded body come before those of the query, so that the first value
  // of a field is the posted one.
  if (media == "application/x-www-form-urlencoded") body_err = ParseQuery(body, p.fields);
  // The query's error is kept only when the body had none.
  if (auto e = ParseQuery(query, p.fields); e && !body_err) body_err = e;
  // Multipart values are added after the query's, so here, unlike with a url-encoded body, the
  // query's value of a field comes first.
  if (media == "multipart/form-data") {
    if (auto e = ParseMultipart(content_type, body, p.fields, p.files); e && !body_err)
      body_err = e;
  }
  // The media check above means ErrNotMultipart never reaches this point, and a body of another
  // type leaves err unset.
  p.err = body_err;
  return p;
}

}  // namespace ctl_ng::form
