// LLMs.txt: one Markdown text, mostly Chinese, that tells an automation agent
// how to call the local REST API as it is configured now, with the live base
// URL and Bearer token, the usage guide, every operation with a cURL command
// and its JSON contract, and every component definition.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gui/apipage/document.h"
#include "proxy/url.h"
#include "services/api_service.h"

namespace wrenmoor::gui::apipage {

// The snippets "t01" … "t20" and "tokenLine", decoded once; the program
// stops with "invalid LLMs.txt text" when they cannot be.
const std::map<std::string, std::string, std::less<>>& LlmsTexts();

// Trimmed, trailing "/" removed, parsed; scheme and host required; user
// information, query and fragment dropped.
base::Result<proxy::URL> ApiCleanURL(std::string_view text);

// A string's contents, or any other value's compact JSON.
std::string ApiExampleString(const JsonNode& value);

// The guide's cURL command of one operation against `base`, with the token
// in its Bearer header.
std::string ApiExportCurl(const Document& document, const Endpoint& endpoint, const proxy::URL& base,
                          std::string_view token);

base::Result<std::string> ApiBuildLLMs(const Document* document, const services::APIRuntimeState* state,
                                       std::string_view token);

}  // namespace wrenmoor::gui::apipage
