// Reading AWS XML answers (EC2, IAM, STS, S3) with pugixml by local element
// name, so that namespaces (which follow the API version) and elements we do
// not know never matter.
#ifndef TAVRIN_AWS_API_XML_H_
#define TAVRIN_AWS_API_XML_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "pugixml.hpp"

namespace tavrin::aws::xml {

// The element's name without any "prefix:".
absl::string_view LocalName(const pugi::xml_node& node);

// The first child element named `local`; an empty node when there is none
// (reading an empty node gives empty nodes and texts, so lookups chain).
pugi::xml_node Child(const pugi::xml_node& node, absl::string_view local);

// Every child element named `local`, in order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node,
                                     absl::string_view local);

// Text of the child element `local`; "" when absent or empty.
std::string Text(const pugi::xml_node& node, absl::string_view local);

// The <item> children of a list element (EC2's list shape).
std::vector<pugi::xml_node> Items(const pugi::xml_node& set);

// `text` with &, < and > escaped, for element text.
std::string Escape(absl::string_view text);

}  // namespace tavrin::aws::xml

#endif  // TAVRIN_AWS_API_XML_H_
