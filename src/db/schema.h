// The statements that build a schema-27 database, in creation order. This is
// the only copy of the schema text: the store builds new files from it and
// the migration of older files builds its target from Script().
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace wrenmoor::db::schema {

// Tables of the core model and their indexes (18 statements).
std::span<const std::string_view> CoreStatements();
// Proxy subscriptions and their nodes (4 statements).
std::span<const std::string_view> SubscriptionStatements();
// Upstream chains: index and triggers, all IF NOT EXISTS (6 statements).
std::span<const std::string_view> UpstreamStatements();
// The display number table (1 statement).
std::span<const std::string_view> DisplayIDStatements();
// The REST API's request log and its indexes (5 statements).
std::span<const std::string_view> APIRequestLogStatements();

// All 34 statements in creation order, each followed by ";\n".
std::string Script();

}  // namespace wrenmoor::db::schema
