// A long traffic history for the history page benchmarks: the profile "p"
// and the saved proxy "x", and `count` sessions of "p" started out of order
// (so the page's sort has work to do), every other one through "x".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/time.h"
#include "bench_db.h"
#include "db/db.h"

namespace wrenmoor::bench {

inline void FillTrafficHistory(db::DB& db, int count) {
  Check(db.Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('p', 'Profile', 'larkspire')"), "profile");
  Check(db.Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (1, 'p')"), "display id");
  Check(db.Exec("INSERT INTO proxies (id, name, protocol, host, port) VALUES ('x', 'Exit', 'socks5', "
                "'203.0.113.5', 1080)"),
        "proxy");
  Check(db.InTx([count](auto& tx) -> base::Error {
    auto st = tx->Prepare(
        "INSERT INTO traffic_sessions (id, profile_id, proxy_id, proxy_key, proxy_label, started_at, stopped_at,\n"
        "  rx_bytes, tx_bytes) VALUES (?, 'p', ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return st.error();
    const base::Time start = base::Time::Date(2024, 1, 1, 0, 0, 0);
    for (int i = 0; i < count; ++i) {
      const base::Time started = start.Add(std::chrono::seconds((i * 7919LL) % count * 60));
      const bool saved = i % 2 == 0;
      Check(st->Reset(), "reset");
      Check(st->BindAll("s" + std::to_string(i), saved ? std::optional<std::string>("x") : std::nullopt,
                        saved ? "saved:x" : "legacy", saved ? "socks5://user:pw@203.0.113.5:1080" : "Direct", started,
                        started.Add(std::chrono::minutes(30)), std::int64_t{i} * 1000, std::int64_t{i}),
            "bind");
      Check(st->Run(), "insert");
    }
    return {};
  }),
        "sessions");
}

}  // namespace wrenmoor::bench
