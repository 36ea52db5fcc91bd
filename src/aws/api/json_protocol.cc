/*
 * Turns JSON answers into plain values, with malformed text handled by return values and not by
 * parse exceptions. Error answers go through ParseJSONError, which fills the code and message from
 * the first source that has them. Successful ones go through ParseJSONBody, and the object it
 * returns is then read member by member with the typed readers, which check the type before
 * converting.
 */
#include "src/aws/api/json_protocol.h"

#include "absl/strings/str_cat.h"

namespace tavrin::aws {
namespace {

// "Code;Sender" -> "Code"; "ClientException:http://..." -> "ClientException";
// "com.amazon...#ResourceNotFoundException" -> "ResourceNotFoundException".
std::string CleanCode(absl::string_view code) {
  // The cut comes before the search for "#", so a "#" in a URL after the colon cannot be mistaken
  // for the namespace mark.
  size_t cut = code.find_first_of(":;");
  if (cut != absl::string_view::npos) code = code.substr(0, cut);
  size_t hash = code.rfind('#');
  if (hash != absl::string_view::npos) code = code.substr(hash + 1);
  return std::string(code);
}

}  // namespace

std::string JSONString(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<int64_t> JSONInt(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  // Fractions are numbers too and lose their decimals: 1.5 reads as 1.
  return it->get<int64_t>();
}

bool JSONBool(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

AWSErrorDetails ParseJSONError(const HTTPResponse& answer) {
  AWSErrorDetails details;
  // Text that does not parse gives a discarded value, which is no object, so the body readers
  // return "" and the headers alone count.
  nlohmann::json body =
      nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  for (const char* header : {"x-amzn-query-error", "x-amzn-errortype"}) {
    std::optional<std::string> value = answer.Header(header);
    // A header that cleans to nothing, such as ";Sender", leaves the code empty and the next
    // source is tried.
    if (details.code.empty() && value.has_value()) {
      details.code = CleanCode(*value);
    }
  }
  for (const char* member : {"code", "Code", "__type"}) {
    if (details.code.empty())
      details.code = CleanCode(JSONString(body, member));
  }
  details.message = JSONString(body, "message");
  if (details.message.empty()) details.message = JSONString(body, "Message");
  details.request_id = answer.Header("x-amzn-requestid").value_or("");
  return details;
}

absl::StatusOr<nlohmann::json> ParseJSONBody(absl::string_view label,
                                             absl::string_view body) {
  if (body.empty()) return nlohmann::json::object();
  nlohmann::json doc =
      nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // This also catches a failed parse, whose discarded value is not an object.
  if (!doc.is_object()) {
    return absl::InternalError(
        absl::StrCat(label, ": answer is not a JSON object: ", Excerpt(body)));
  }
  return doc;
}

}  // namespace tavrin::aws
