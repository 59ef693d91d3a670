// The REST API's OpenAPI document as the API page reads it: parsed once into
// an immutable tree, its operations in document and display order, with
// references followed, parameters merged and security made explicit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/apipage/json.h"

namespace wrenmoor::gui::apipage {

// How back-end texts are shown: the language ("en" or "zh-cn") and the
// translation of a Chinese back-end text into the interface language.
struct BackendTexts {
  std::string language;
  std::function<std::string(std::string_view)> translate;
  std::string Translate(std::string_view text) const { return translate ? translate(text) : std::string(text); }
};

struct Endpoint {
  std::string path;                         // as written, "/api/v1/profiles/{id}"
  std::string method;                       // upper case
  const JsonNode* operation = nullptr;      // never null; not resolved
  std::vector<const JsonNode*> parameters;  // resolved, path item's first
  const JsonNode* security = nullptr;       // never null; an array
  // English extension text in English, else the translated Chinese text.
  std::string Summary(const BackendTexts& texts) const;
  std::string Description(const BackendTexts& texts) const;
  // The first tag, or "Other".
  std::string Group() const;
  // "GET:/api/v1/health".
  std::string Key() const { return method + ":" + path; }
};

class Document {
 public:
  // "read OpenAPI specification: %w" when the bytes are not one JSON object.
  static base::Result<std::shared_ptr<const Document>> Parse(std::string bytes);
  // The document the REST server embeds.
  static base::Result<std::shared_ptr<const Document>> ReadEmbedded();

  std::string_view raw() const noexcept { return tree_->text(); }
  const JsonNode& root() const noexcept { return tree_->root(); }
  const std::vector<Endpoint>& endpoints() const noexcept { return endpoints_; }
  // Grouped by the document's tags (POST, DELETE, PUT/PATCH, GET, others),
  // then every endpoint of an undeclared group in document order.
  const std::vector<const Endpoint*>& ordered() const noexcept { return ordered_; }
  const std::vector<const JsonNode*>& tags() const noexcept { return tags_; }

  // Follows "$ref" chains inside the document; the value itself when it
  // holds no usable reference, else the last object reached.
  const JsonNode* Resolve(const JsonNode* value) const;
  // "Profile[]", "string | integer | null", "object" ...
  std::string SchemaType(const JsonNode* schema, int depth = 0) const;
  // "default: 50 · min: 1 · max: 200".
  std::string Constraints(const JsonNode* schema) const;
  // The example of a media type object, or null.
  const JsonNode* MediaExample(const JsonNode* media) const;
  // The "application/json" media of the request body, or null.
  const JsonNode* RequestMedia(const Endpoint& endpoint) const;

 private:
  Document() = default;
  std::shared_ptr<const JsonTree> tree_;
  std::vector<Endpoint> endpoints_;
  std::vector<const Endpoint*> ordered_;
  std::vector<const JsonNode*> tags_;
};

// The endpoints of the display order whose method, path, summaries and
// description contain the trimmed, lower-cased query.
std::vector<const Endpoint*> FilterEndpoints(const Document& document, std::string_view query);

// The reference tab's cURL sample of an endpoint against `base` (the
// service root, without "/api/v1").
std::string ReferenceCurl(const Document& document, const Endpoint& endpoint, std::string_view base);

}  // namespace wrenmoor::gui::apipage
