#include "portal/operating_budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "json/spans.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

// How far from the end of a reply its `time` object is looked for.
constexpr std::size_t kReportTailBytes = 4096;

std::optional<double> number_in(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The report of one `time` object's bytes; nullopt without `operating`.
std::optional<OperatingReport> report_of_time_object(std::string_view object) {
  const auto members = json::member_spans(object);
  if (!members) return std::nullopt;
  const std::optional<double> operating = number_in(json::member_span(*members, reply_member::kOperating));
  if (!operating || *operating < 0) return std::nullopt;
  OperatingReport report;
  report.operating = *operating;
  report.reset_at = number_in(json::member_span(*members, reply_member::kOperatingResetAt));
  report.processing = number_in(json::member_span(*members, reply_member::kProcessing));
  if (report.processing && *report.processing < 0) report.processing.reset();
  return report;
}

bool period_over(const MethodBudget& budget, double now) {
  return budget.reset_at && now >= *budget.reset_at;
}

}  // namespace

OperatingLimits operating_limits(std::int64_t budget_seconds, std::int64_t window_seconds) {
  const auto budget = static_cast<double>(budget_seconds);
  return {budget, static_cast<double>(window_seconds), budget * 0.9};
}

std::optional<OperatingReport> operating_report_in_reply(std::string_view reply) {
  const std::size_t from = reply.size() > kReportTailBytes ? reply.size() - kReportTailBytes : 0;
  std::string_view tail = reply.substr(from);
  std::string key("\"");
  key.append(reply_member::kTime).append("\":");
  const std::size_t at = tail.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  tail.remove_prefix(at + key.size());
  // The `time` object is the reply's last member: the reply's own closing brace follows it.
  while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\n' || tail.back() == '\r')) {
    tail.remove_suffix(1);
  }
  if (tail.empty() || tail.back() != '}') return std::nullopt;
  tail.remove_suffix(1);
  return report_of_time_object(tail);
}

std::vector<OperatingReport> command_reports_in_batch_reply(std::string_view reply) {
  std::vector<OperatingReport> reports;
  const auto members = json::member_spans(reply);
  if (!members) return reports;
  const auto result = json::member_spans(json::member_span(*members, reply_member::kResult));
  if (!result) return reports;
  const std::string_view times = json::member_span(*result, reply_member::kBatchResultTime);
  std::vector<std::string_view> objects;
  if (const auto keyed = json::member_spans(times)) {
    for (const auto& [name, value] : *keyed) objects.push_back(value);
  } else if (const auto listed = json::element_spans(times)) {
    objects = *listed;
  }
  for (const std::string_view object : objects) {
    if (std::optional<OperatingReport> report = report_of_time_object(object)) reports.push_back(*report);
  }
  return reports;
}

BudgetRoom budget_room(const MethodBudget& budget, const OperatingLimits& limits, double now,
                       std::int64_t wanted) {
  if (limits.budget <= 0 || wanted <= 0) return {wanted, now};
  const bool over = period_over(budget, now);
  const double used = over ? 0 : budget.used;
  if (budget.cost <= 0) {
    // Nothing learned yet of what a call costs: one call at a time until a reply tells.
    if (budget.reserved > 0) return {0, now + kBudgetLookAgainSeconds};
    if (used + kUnknownCallCost > limits.usable && !over && budget.reset_at) return {0, *budget.reset_at};
    return {1, now};
  }
  const double free = limits.usable - used - budget.reserved;
  const auto calls = static_cast<std::int64_t>(std::floor(std::max(0.0, free) / budget.cost + 1e-9));
  if (calls > 0) return {std::min(calls, wanted), now};
  // Full with what was reported: the reset time; full with calls in flight: soon, when they are answered.
  if (!over && used + budget.cost > limits.usable) {
    return {0, budget.reset_at ? *budget.reset_at : now + limits.window};
  }
  return {0, now + kBudgetLookAgainSeconds};
}

double reserve_calls(MethodBudget& budget, std::int64_t calls) {
  const double seconds = static_cast<double>(calls) * (budget.cost > 0 ? budget.cost : kUnknownCallCost);
  budget.reserved += seconds;
  return seconds;
}

void release_calls(MethodBudget& budget, double reserved) {
  budget.reserved = std::max(0.0, budget.reserved - reserved);
}

void adopt_report(MethodBudget& budget, const OperatingReport& report, double now) {
  if (period_over(budget, now)) {
    budget.used = 0;
    budget.reset_at.reset();
  }
  // Replies of one period come back in any order: the period's most spent is the latest state. A later
  // reset time starts a new period.
  if (report.reset_at && (!budget.reset_at || *report.reset_at > *budget.reset_at)) {
    budget.reset_at = report.reset_at;
    budget.used = report.operating;
  } else if (report.reset_at && *report.reset_at < *budget.reset_at) {
    // A late reply of a period that has ended tells nothing of the current one.
  } else {
    budget.used = std::max(budget.used, report.operating);
  }
  if (report.processing && *report.processing > 0) {
    const double seen = *report.processing;
    budget.cost =
        budget.cost <= 0 || seen > budget.cost ? seen : budget.cost + (seen - budget.cost) * kCostFallWeight;
  }
}

double operating_refusal_ends(std::optional<double> reset_at, double now) {
  if (!reset_at) return now + kUnknownResetHoldSeconds;
  return std::max(*reset_at, now + kShortestOperatingHoldSeconds);
}

void mark_exhausted(MethodBudget& budget, const OperatingLimits& limits, std::optional<double> reset_at,
                    double now) {
  budget.reset_at = operating_refusal_ends(reset_at, now);
  budget.used = std::max(budget.used, limits.budget);
}

}  // namespace btx
