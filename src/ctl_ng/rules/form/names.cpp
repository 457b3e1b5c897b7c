/*
 * Encodes and decodes rule-input field names. encodeName writes {type, idx, kw} with ordered_json,
 * so the key order is fixed, then encodes it as padded URL-safe Base64. decodeName reverses the
 * two steps and turns any malformed layer into nullopt instead of an exception. Decoding uses a
 * 256-entry table built at compile time from kAlphabet, in which every byte outside the alphabet,
 * '=' included, maps to -1.
 */
#include "ctl_ng/rules/form/names.h"

#include <array>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "libs/commerr/error.h"
#include "libs/journal/journal.h"

namespace ctl_ng::rules::form {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = DecodeTable();

// An integer member that fits a row number or a type; absent reads as 0, as the form
// never leaves one out.
bool IntMember(const nlohmann::json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(INT_MAX)) return false;
    out = int(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > INT_MAX) return false;
  out = int(v);
  return true;
}

}  // namespace

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  // Reserves 4 characters per 3 bytes, rounded up; 5 bytes, for example, reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit groups, from the highest down.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                 uint32_t(uint8_t(in[i + 2]));
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  // A one-byte tail gives two characters and "==". A two-byte tail gives three characters and "=".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognized only in the last group of four. A '=' anywhere else hits -1 in kDecode
    // and fails.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions shift in zero bits, so the real bits stay in their byte positions.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int8_t d = kDecode[static_cast<unsigned char>(in[i + k])];
      if (d < 0) return std::nullopt;
      v = v << 6 | uint32_t(d);
    }
    // Two pads yield one byte, one pad yields two, and no pad yields three.
    out += char((v >> 16) & 0xff);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

std::string encodeName(const ctx::Context& c, int i, int type, const structs::StrList& kwParams) {
  nlohmann::ordered_json j;
  j["type"] = type;
  j["idx"] = i;
  j["kw"] = kwParams;
  // dump throws on strings that are not valid UTF-8. That case gives "" and a debug-log line
  // instead.
  try {
    return Base64URLEncode(j.dump());
  } catch (const nlohmann::json::exception& ex) {
    journal::Debug(c, commerr::Trace(commerr::New(ex.what())));
    return "";
  }
}

std::optional<structs::InputDesc> decodeName(std::string_view name) {
  auto bytes = Base64URLDecode(name);
  if (!bytes) return std::nullopt;
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
  // yields nullopt.
  nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  structs::InputDesc d;
  if (!IntMember(j, "type", d.Type) || !IntMember(j, "idx", d.Idx)) return std::nullopt;
  // A missing or null "kw" leaves KwParams empty. Otherwise it must be an array made up only of
  // strings.
  if (auto kw = j.find("kw"); kw != j.end() && !kw->is_null()) {
    if (!kw->is_array()) return std::nullopt;
    for (const auto& s : *kw) {
      if (!s.is_string()) return std::nullopt;
      d.KwParams.push_back(s.get<std::string>());
    }
  }
  return d;
}

}  // namespace ctl_ng::rules::form
