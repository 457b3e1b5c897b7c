// Test support: parses rendered HTML with libxml2's HTML parser and answers XPath
// queries, so tests can check the structure a browser would see rather than raw text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plaztk::htmlprobe {

class Doc {
 public:
  // Parses html (a whole document or a fragment; a fragment is placed in html/body).
  explicit Doc(std::string_view html);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // Number of nodes the XPath expression selects (0 for an expression that fails).
  size_t Count(const std::string& xpath) const;
  // String value of each selected node: an attribute's decoded value, an element's text.
  std::vector<std::string> Strings(const std::string& xpath) const;
  // The one selected node's string value; empty when the expression selects no node.
  std::string String(const std::string& xpath) const;
  // Parser complaints other than unknown HTML5 tag names (nav, footer, ...), which the
  // HTML4 parser of libxml2 reports although browsers accept them.
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> errors_;
};

}  // namespace plaztk::htmlprobe
