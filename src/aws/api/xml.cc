/*
 * Finds elements by walking a node's direct children and comparing names with the prefix cut off,
 * so "ns:Key" matches "Key"; the text and list lookups are built on the same walk. Escape is the
 * one function for writing XML.
 */
#include "src/aws/api/xml.h"

namespace tavrin::aws::xml {

absl::string_view LocalName(const pugi::xml_node& node) {
  absl::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == absl::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& node, absl::string_view local) {
  for (pugi::xml_node child = node.first_child(); child;
       child = child.next_sibling()) {
    // The type test passes over text and comments between the elements.
    if (child.type() == pugi::node_element && LocalName(child) == local) {
      return child;
    }
  }
  return pugi::xml_node();
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node,
                                     absl::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child = node.first_child(); child;
       child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child) == local) {
      out.push_back(child);
    }
  }
  return out;
}

std::string Text(const pugi::xml_node& node, absl::string_view local) {
  return Child(node, local).text().get();
}

std::vector<pugi::xml_node> Items(const pugi::xml_node& set) {
  return Children(set, "item");
}

// Quotes are left as they are, so the result must not be put into an attribute value.
std::string Escape(absl::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavrin::aws::xml
