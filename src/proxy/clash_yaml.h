// The YAML side of Clash subscriptions: the document read with the YAML 1.2
// core schema (merge keys honoured, a repeated key refused) and the entries
// of its "proxies" sequence handed over as JSON objects.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "jsonutil/json.h"

namespace wrenmoor::proxy {

// Limits that keep a hostile document small: nesting of collections, and
// the JSON that the converted entries may produce in all.
inline constexpr int kMaxYAMLDepth = 64;
inline constexpr std::size_t kMaxYAMLEntryJSONBytes = 32u << 20;

// Called once per item of "proxies", numbered from 1: `object` is the item
// as a JSON object (every number a double), or nullptr when the item is not
// a mapping; `error` is set when the item cannot be written as JSON.
using ClashProxyVisitor =
    std::function<void(std::size_t number, const jsonutil::Json* object, const base::Error& error)>;

// Reads the document and visits its proxies. Refusals: "订阅 YAML 格式无效"
// (not a YAML mapping, a repeated key, nesting deeper than kMaxYAMLDepth,
// entries beyond kMaxYAMLEntryJSONBytes), "Clash 订阅不包含 proxies 节点列表".
base::Error ReadClashProxies(std::string_view text, const ClashProxyVisitor& visit);

}  // namespace wrenmoor::proxy
