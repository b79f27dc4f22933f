// Admission of exports under the memory limit, and under the caps of one portal host and one client.
//
// An export starts only once its entry reservation fits beside what the running exports hold, its portal
// host runs fewer exports than its cap and holds less than its share of the limit, and (with that cap on) its
// client runs fewer exports than its cap; it waits up to the admission wait and is then answered with the
// overload envelope. Waiting exports are admitted round their portals in turn (base/fair_queue.h), so a
// portal that answers slowly, or not at all, holds its own exports back and nobody else's. A client that
// leaves while its request waits is dropped without an answer. Requests refused at intake never come here.
// While the export runs, its big buffers are charged to the same account (base/request_memory.h); a charge
// that gets no room ends the request with the overload envelope when nothing of its body was written yet,
// and abandons it otherwise.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "base/ip_address.h"
#include "base/request_context.h"

namespace btx {

inline constexpr std::string_view kOverloadMessage = "Сервис перегружен, повторите запрос позже";

// The key the caps of one portal host count by: the host the calls for `address` (the request's `address`
// value) go to, as intake reads it, so that every spelling of one host is one portal.
std::string portal_admission_key(std::string_view address);

// The key the cap of one client counts by: the client's address (base/client_address.h), or the peer's text
// when that is not an address.
std::string client_admission_key(const RequestPeer& peer, const std::vector<IpNetwork>& trusted_proxies);

// Waits for room under the process's memory budget and for a place of the portal `address` names and of the
// request's client, then runs `run_export`, which writes to `w`; a refusal is answered on `w`. `table` (the
// requested name, the one query value safe to log) names the export in the line logged for a refusal.
void run_admitted_export(BodyWriter& w, std::string_view table, std::string_view address,
                         const std::function<void()>& run_export);

}  // namespace btx
