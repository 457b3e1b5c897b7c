// Whether a text contains a phrase, word by word: the "body" conditions of the outgoing
// and the incoming rules ask it of each decoded text part of a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailengine::rules::rules::text_search {

// A text lowered and cut into words once, so that every body condition of a message tests
// its phrase against the same words.
class Text {
 public:
  explicit Text(std::string_view text);

 private:
  friend bool Match(const Text& text, std::string_view condText);
  std::vector<std::string> words_;
};

// True when consecutive words of text match the words of condText in order. Both sides
// are lowered and cut into words of letters and decimal digits (the phrase keeps "*" in
// its words too). A phrase word may start and/or end with "*": "report*" matches words
// that start with "report", "*port" words that end with "port", "*por*" words holding
// "por", "*" every word. After a word that breaks a partial match the phrase starts over
// with the next text word, so with the phrase "a b" the text "a a b" does not match.
// A text or a phrase without any word gives false. Never fails, keeps no state.
bool Match(const Text& text, std::string_view condText);
bool Match(std::string_view text, std::string_view condText);

}  // namespace mailengine::rules::rules::text_search
