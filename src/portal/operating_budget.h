// A method's operating-time budget on one portal as this process sees it: plain data and free functions
// over given Unix times, so that it is tested without sleeping (pacing.h joins it to the process).
//
// A portal lets each method execute for so many seconds in a period (480 s in 600 s) and refuses it with
// OPERATION_TIME_LIMIT past that, for every integration on the portal, until the period's reset time. Every
// reply tells the method's state in its `time` object: `operating`, the seconds spent in the current period,
// `operating_reset_at`, when the period ends, and `processing`, this call's own seconds; a `batch` reply
// tells each command's in `result.result_time`. The budget adopts the latest state reported, counts the
// calls in flight at the cost a call is expected to take, and lets a call go only while all of that stays
// within the usable part (the budget less 10 %, kept free for what this process cannot see: other tools on
// the portal, calls it has not heard back from). Past it, the method's calls wait for the reset time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace btx {

struct OperatingLimits {
  double budget = 480;  // seconds of execution a method may spend per window; 0: no budget is kept
  double window = 600;  // seconds; the period assumed when a reply names no reset time
  double usable = 432;  // what the calls of this process may fill: the budget less 10 %
};

OperatingLimits operating_limits(std::int64_t budget_seconds, std::int64_t window_seconds);

// What one reply (or one command of a batch) reported of its method's period.
struct OperatingReport {
  double operating = 0;              // seconds spent in the period, this call included
  std::optional<double> reset_at;    // Unix seconds
  std::optional<double> processing;  // this call's own seconds
};

// The `time` object at the end of a plain reply (a scan of its last bytes, not a decode), or nullopt.
std::optional<OperatingReport> operating_report_in_reply(std::string_view reply);

// Each command's report in a `batch` reply's `result.result_time`, in the reply's order; empty when there
// is none.
std::vector<OperatingReport> command_reports_in_batch_reply(std::string_view reply);

struct MethodBudget {
  double used = 0;                 // seconds spent in the period, as last reported
  std::optional<double> reset_at;  // when the period ends, when known
  double reserved = 0;             // seconds expected of the calls in flight
  double cost = 0;                 // seconds a call is expected to take; 0 until a reply tells
};

// How many calls may go now, and when to look again when none may.
struct BudgetRoom {
  std::int64_t calls = 0;
  double look_again_at = 0;  // Unix seconds; `now` when calls may go
};

// Seconds reserved for a call whose cost is not known yet: one such call is in flight at a time.
inline constexpr double kUnknownCallCost = 1;
// How soon to look again when only calls in flight fill the budget.
inline constexpr double kBudgetLookAgainSeconds = 0.1;
// A cost learned from replies rises to a dearer call at once and falls by this share of the difference.
inline constexpr double kCostFallWeight = 0.25;

// How many of `wanted` calls fit within the usable part at `now` (a period whose reset time has passed
// counts as empty).
BudgetRoom budget_room(const MethodBudget& budget, const OperatingLimits& limits, double now,
                       std::int64_t wanted);

// The seconds `calls` calls are expected to take, counted as in flight until `release_calls`.
double reserve_calls(MethodBudget& budget, std::int64_t calls);
void release_calls(MethodBudget& budget, double reserved);

// Adopts a report received at `now`: the latest period's state, and the call's cost.
void adopt_report(MethodBudget& budget, const OperatingReport& report, double now);

// A refusal for operating time holds the method until the reset time it names; a reset time already past
// (the period ended while the refusal travelled, or the time known was an earlier period's) holds it for
// the shortest pause, and an unknown one for a longer pause, after which the next call's reply tells. A
// whole window would be far longer than the refused call itself waits, and a reply of the new period,
// whose reset time comes before such an end, would not be believed.
inline constexpr double kShortestOperatingHoldSeconds = 1;
inline constexpr double kUnknownResetHoldSeconds = 60;

// When a refusal at `now` naming `reset_at` stops holding the method (Unix seconds).
double operating_refusal_ends(std::optional<double> reset_at, double now);

// The portal refused the method for operating time: its period is full until the refusal stops holding it.
void mark_exhausted(MethodBudget& budget, const OperatingLimits& limits, std::optional<double> reset_at,
                    double now);

}  // namespace btx
