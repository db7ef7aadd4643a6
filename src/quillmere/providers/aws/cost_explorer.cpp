#include "quillmere/providers/aws/cost_explorer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "aws/errors.hpp"
#include "aws/sigv4.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere {

using Json = nlohmann::json;

struct CostExplorerClient::Operation {
  const char* name;         // AWS operation name
  const char* log_name;     // the name our log lines show
  const char* token_in;     // request member carrying the page token
  const char* token_out;    // reply member carrying the next page token
  const char* list_member;  // the reply list that pages add to
};

namespace {

using Op = CostExplorerClient::Operation;

const Op kSpUtilization{"GetSavingsPlansUtilizationDetails", "get_savings_plans_utilization_details", "NextToken",
                        "NextToken", "SavingsPlansUtilizationDetails"};
const Op kRiUtilization{"GetReservationUtilization", "get_reservation_utilization", "NextPageToken",
                        "NextPageToken", "UtilizationsByTime"};
const Op kSpCoverage{"GetSavingsPlansCoverage", "get_savings_plans_coverage", "NextToken", "NextToken",
                     "SavingsPlansCoverages"};
const Op kCostAndUsage{"GetCostAndUsage", "get_cost_and_usage", "NextPageToken", "NextPageToken", "ResultsByTime"};

std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("quillmere.providers.aws.cost_explorer");
  return l;
}

using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string date_text(sys_days d) {
  const year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

sys_days utc_date(TimePoint t) { return std::chrono::floor<std::chrono::days>(t); }

// A Cost Explorer amount: decimal text (or a number), absent counting as 0.
double amount(const Json& map, const char* key) {
  if (!map.is_object()) return 0.0;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end != begin && end && *end == '\0' && errno != ERANGE && std::isfinite(v)) return v;
  }
  throw std::invalid_argument(std::string("Cost Explorer returned a non-numeric ") + key + ": " + it->dump());
}

// A Cost Explorer amount that may be unreadable: absent counts as 0; null,
// text that is not a plain decimal number, and non-finite values give none.
std::optional<double> finite_amount(const Json& map, const char* key) {
  if (!map.is_object()) return 0.0;
  auto it = map.find(key);
  if (it == map.end()) return 0.0;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  // Decimal text only (strtod would also read hex, "inf" and "nan").
  if (text.find_first_not_of("0123456789+-.eE \t\n\r") != std::string::npos) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v)) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

bool has_member(const Json& map, const char* key) {
  return map.is_object() && map.contains(key) && !map[key].is_null();
}

const Json& member_or_empty(const Json& map, const char* key) {
  static const Json empty = Json::object();
  if (!map.is_object()) return empty;
  auto it = map.find(key);
  if (it == map.end() || !it->is_object()) return empty;
  return *it;
}

const Json& list_or_empty(const Json& map, const char* key) {
  static const Json empty = Json::array();
  if (!map.is_object()) return empty;
  auto it = map.find(key);
  if (it == map.end() || !it->is_array()) return empty;
  return *it;
}

// The first non-empty text among the keys, else "unknown".
std::string text_of(std::initializer_list<std::pair<const Json*, const char*>> sources) {
  for (const auto& [map, key] : sources) {
    if (!map->is_object()) continue;
    auto it = map->find(key);
    if (it != map->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "unknown";
}

// Python's json.dumps(..., sort_keys=True) text of a string (ensure_ascii).
void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  size_t i = 0;
  auto put_u = [&](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      // Decode one UTF-8 sequence; a malformed byte stands for U+FFFD.
      if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
      else len = 0;
      bool ok = len > 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (!ok) {
        cp = 0xFFFD;
        len = 1;
      }
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      put_u(cp);
    } else {
      const unsigned v = cp - 0x10000;
      put_u(0xD800 + (v >> 10));
      put_u(0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  return aws::sigv4::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Json time_period(const std::string& start, const std::string& end) { return Json{{"Start", start}, {"End", end}}; }

}  // namespace

nlohmann::ordered_json SavingsPlanUtilizationRow::to_dict() const {
  return {{"plan_arn", plan_arn},         {"plan_type", plan_type},   {"commitment_usd", commitment_usd},
          {"used_usd", used_usd},         {"unused_usd", unused_usd}, {"utilization_pct", utilization_pct}};
}

nlohmann::ordered_json ReservationUtilizationRow::to_dict() const {
  return {{"reservation_id", reservation_id},   {"service", service},
          {"instance_type", instance_type},     {"region", region},
          {"purchased_hours", purchased_hours}, {"used_hours", used_hours},
          {"unused_hours", unused_hours},       {"utilization_pct", utilization_pct},
          {"monthly_waste_usd", monthly_waste_usd}};
}

nlohmann::ordered_json SavingsPlanCoverage::to_dict() const {
  return {{"total_spend_usd", total_spend_usd},
          {"covered_spend_usd", covered_spend_usd},
          {"uncovered_spend_usd", uncovered_spend_usd},
          {"coverage_pct", coverage_pct}};
}

CostExplorerClient::CostExplorerClient(aws::Session& session, const std::string& region)
    : CostExplorerClient(session, region, Options{}) {}

CostExplorerClient::CostExplorerClient(aws::Session& session, const std::string& region, Options options)
    : client_(session.client("ce", region)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock_source();
  if (!options_.sleeper) options_.sleeper = thread_sleeper();
}

std::pair<std::string, std::string> CostExplorerClient::make_date_range(int lookback_days) {
  return make_date_range(lookback_days, utc_now());
}

std::pair<std::string, std::string> CostExplorerClient::make_date_range(int lookback_days, TimePoint now) {
  const sys_days end = utc_date(now);
  const sys_days start = end - std::chrono::days(lookback_days);
  return {date_text(start), date_text(end)};
}

std::string CostExplorerClient::cache_key(const std::string& method,
                                          const std::map<std::string, std::optional<std::string>>& params) {
  std::map<std::string, std::optional<std::string>> members = params;
  members["method"] = method;
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) text += ", ";
    first = false;
    append_json_string(text, name);
    text += ": ";
    if (value) {
      append_json_string(text, *value);
    } else {
      text += "null";
    }
  }
  text += "}";
  return md5_hex(text);
}

CostExplorerClient::Window CostExplorerClient::effective_window(const Operation& op, const std::string& start_date,
                                                                const std::string& end_date) const {
  const auto start = parse_iso_date(start_date);
  const auto end = parse_iso_date(end_date);
  if (!start || !end) {
    throw std::invalid_argument("Cost Explorer dates must be YYYY-MM-DD, got '" + start_date + "' and '" + end_date +
                                "'");
  }
  // The end is exclusive. The utilisation and coverage operations refuse an
  // end after today, and every operation refuses an empty window.
  const sys_days today = utc_date(options_.clock());
  sys_days s = *start;
  sys_days e = std::min(*end, today);
  if (s >= e) s = e - std::chrono::days(1);
  Window w{date_text(s), date_text(e), static_cast<int>((e - s).count())};
  if (w.start != start_date || w.end != end_date) {
    logger()->debug("Cost Explorer window for {} adjusted from {}..{} to {}..{}", op.log_name, start_date, end_date,
                    w.start, w.end);
  }
  return w;
}

std::optional<Json> CostExplorerClient::call_with_retry(const Operation& op, const Json& request) {
  std::optional<aws::ServiceError> last_error;
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    try {
      return client_->call(op.name, request);
    } catch (const aws::ServiceError& e) {
      if (e.code() == "LimitExceededException" || e.is_throttling()) {
        last_error = e;
        const double delay = BASE_DELAY_S * std::pow(2.0, attempt);
        logger()->warn("CE throttled on {} (attempt {}/{}), retrying in {:.1f}s", op.log_name, attempt + 1,
                       MAX_RETRIES, delay);
        options_.sleeper(delay);
        continue;
      }
      if (e.code() == "AccessDeniedException" || e.code() == "AccessDenied") {
        logger()->warn(
            "CE access denied for {} \u2014 commitment rules require ce:Get* permissions. Returning empty results.",
            op.log_name);
        access_denied_ = true;
        return std::nullopt;
      }
      throw;
    }
  }
  if (last_error) {
    logger()->error("CE call {} failed after {} retries", op.log_name, MAX_RETRIES);
    throw *last_error;
  }
  return std::nullopt;
}

std::vector<Json> CostExplorerClient::fetch_pages(const Operation& op, Json request, bool* denied) {
  std::vector<Json> pages;
  std::string sent_token;
  if (denied) *denied = false;
  while (true) {
    auto answer = call_with_retry(op, request);
    if (!answer) {  // access denied: whatever came before is all there is
      if (denied) *denied = true;
      break;
    }
    pages.push_back(*answer);
    const Json& page = pages.back();
    std::string next;
    if (page.is_object() && page.contains(op.token_out) && page[op.token_out].is_string()) {
      next = page[op.token_out].get<std::string>();
    }
    if (next.empty()) break;
    if (next == sent_token) {
      logger()->warn("CE {} returned the same page token twice; stopping after {} pages", op.log_name, pages.size());
      break;
    }
    sent_token = next;
    request[op.token_in] = next;
  }
  return pages;
}

namespace {

bool empty_answer(const std::vector<Json>& pages) {
  return pages.empty() || std::all_of(pages.begin(), pages.end(), [](const Json& p) {
           return !p.is_object() || p.empty();
         });
}

}  // namespace

std::vector<SavingsPlanUtilizationRow> CostExplorerClient::get_savings_plan_utilization(const std::string& start_date,
                                                                                        const std::string& end_date) {
  const std::string key = cache_key("sp_utilization", {{"start", start_date}, {"end", end_date}});
  if (auto it = cache_.find(key); it != cache_.end()) {
    return std::get<std::vector<SavingsPlanUtilizationRow>>(it->second);
  }
  const Window w = effective_window(kSpUtilization, start_date, end_date);
  const auto pages = fetch_pages(kSpUtilization, Json{{"TimePeriod", time_period(w.start, w.end)}});

  std::vector<SavingsPlanUtilizationRow> rows;
  for (const auto& page : pages) {
    for (const auto& detail : list_or_empty(page, "SavingsPlansUtilizationDetails")) {
      const Json& attrs = member_or_empty(detail, "Attributes");
      const Json& util = member_or_empty(detail, "Utilization");
      const Json& amortized = member_or_empty(detail, "AmortizedCommitment");
      const double commitment = amount(amortized, "TotalAmortizedCommitment");
      const double pct = amount(util, "UtilizationPercentage");
      const double used = amount(util, "TotalCommitment") * (pct / 100.0);
      const double unused = std::max(commitment - used, 0.0);
      SavingsPlanUtilizationRow row;
      row.plan_arn = text_of({{&detail, "SavingsPlanArn"}, {&attrs, "SavingsPlanArn"}});
      row.plan_type = text_of({{&attrs, "SavingsPlansType"}});
      row.commitment_usd = py_round(commitment, 2);
      row.used_usd = py_round(used, 2);
      row.unused_usd = py_round(unused, 2);
      row.utilization_pct = py_round(pct, 1);
      rows.push_back(std::move(row));
    }
  }
  cache_.emplace(key, rows);
  return rows;
}

std::vector<ReservationUtilizationRow> CostExplorerClient::get_reservation_utilization(
    const std::string& start_date, const std::string& end_date, const std::optional<std::string>& service) {
  const std::string key = cache_key("ri_utilization", {{"start", start_date}, {"end", end_date}, {"service", service}});
  if (auto it = cache_.find(key); it != cache_.end()) {
    return std::get<std::vector<ReservationUtilizationRow>>(it->second);
  }
  const Window w = effective_window(kRiUtilization, start_date, end_date);
  // Per-reservation groups come only with a SUBSCRIPTION_ID grouping, and a
  // grouped request may not name a granularity: one period covers the window.
  Json request = {{"TimePeriod", time_period(w.start, w.end)},
                  {"GroupBy", Json::array({{{"Type", "DIMENSION"}, {"Key", "SUBSCRIPTION_ID"}}})}};
  if (service && !service->empty()) {
    request["Filter"] = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", Json::array({*service})}}}};
  }
  const auto pages = fetch_pages(kRiUtilization, request);

  std::vector<ReservationUtilizationRow> rows;
  for (const auto& page : pages) {
    for (const auto& period : list_or_empty(page, "UtilizationsByTime")) {
      // Each period's own span, else the window asked for.
      int days = w.days;
      const Json& span = member_or_empty(period, "TimePeriod");
      if (span.contains("Start") && span.contains("End") && span["Start"].is_string() && span["End"].is_string()) {
        const auto ps = parse_iso_date(span["Start"].get<std::string>());
        const auto pe = parse_iso_date(span["End"].get<std::string>());
        if (ps && pe && *pe > *ps) days = static_cast<int>((*pe - *ps).count());
      }
      for (const auto& group : list_or_empty(period, "Groups")) {
        const Json& attrs = member_or_empty(group, "Attributes");
        const Json& util = member_or_empty(group, "Utilization");
        const double purchased = amount(util, "PurchasedHours");
        const double used = has_member(util, "TotalActualHours") ? amount(util, "TotalActualHours")
                                                                 : amount(util, "UsedHours");
        const double unused = amount(util, "UnusedHours");
        const double pct = amount(util, "UtilizationPercentage");
        // AWS prices the unused hours itself; without that figure, the whole
        // amortised fee (upfront included) per purchased hour does.
        double waste = 0.0;
        if (has_member(util, "RICostForUnusedHours")) {
          waste = amount(util, "RICostForUnusedHours");
        } else {
          const double fee = has_member(util, "TotalAmortizedFee") ? amount(util, "TotalAmortizedFee")
                                                                   : amount(util, "AmortizedRecurringFee");
          const double hourly = purchased > 0 ? fee / purchased : 0.0;
          waste = unused * hourly;
        }
        ReservationUtilizationRow row;
        row.reservation_id = text_of({{&attrs, "leaseId"}, {&attrs, "reservationId"}, {&group, "Value"}});
        row.service = text_of({{&attrs, "service"}});
        row.instance_type = text_of({{&attrs, "instanceType"}});
        row.region = text_of({{&attrs, "region"}});
        row.purchased_hours = py_round(purchased, 1);
        row.used_hours = py_round(used, 1);
        row.unused_hours = py_round(unused, 1);
        row.utilization_pct = py_round(pct, 1);
        row.monthly_waste_usd = py_round(waste / days * DAYS_PER_MONTH, 2);
        rows.push_back(std::move(row));
      }
    }
  }
  cache_.emplace(key, rows);
  return rows;
}

SavingsPlanCoverage CostExplorerClient::get_savings_plan_coverage(const std::string& start_date,
                                                                 const std::string& end_date) {
  const std::string key = cache_key("sp_coverage", {{"start", start_date}, {"end", end_date}});
  if (auto it = cache_.find(key); it != cache_.end()) return std::get<SavingsPlanCoverage>(it->second);
  const Window w = effective_window(kSpCoverage, start_date, end_date);
  const auto pages =
      fetch_pages(kSpCoverage, Json{{"TimePeriod", time_period(w.start, w.end)}, {"Granularity", "MONTHLY"}});

  SavingsPlanCoverage out;
  if (!empty_answer(pages)) {
    double total = 0, covered = 0;
    for (const auto& page : pages) {
      for (const auto& entry : list_or_empty(page, "SavingsPlansCoverages")) {
        const Json& c = member_or_empty(entry, "Coverage");
        total += amount(c, "TotalCost");
        covered += amount(c, "SpendCoveredBySavingsPlans");
      }
    }
    out.total_spend_usd = py_round(total, 2);
    out.covered_spend_usd = py_round(covered, 2);
    out.uncovered_spend_usd = py_round(std::max(total - covered, 0.0), 2);
    out.coverage_pct = py_round(total > 0 ? covered / total * 100.0 : 0.0, 1);
  }
  cache_.emplace(key, out);
  return out;
}

double CostExplorerClient::get_total_monthly_spend(const std::string& start_date, const std::string& end_date) {
  const std::string key = cache_key("total_spend", {{"start", start_date}, {"end", end_date}});
  if (auto it = cache_.find(key); it != cache_.end()) return std::get<double>(it->second);
  const Window w = effective_window(kCostAndUsage, start_date, end_date);
  const auto pages = fetch_pages(kCostAndUsage, Json{{"TimePeriod", time_period(w.start, w.end)},
                                                     {"Granularity", "MONTHLY"},
                                                     {"Metrics", Json::array({"UnblendedCost"})}});
  double total = 0.0;
  for (const auto& page : pages) {
    for (const auto& period : list_or_empty(page, "ResultsByTime")) {
      const Json& cost = member_or_empty(member_or_empty(period, "Total"), "UnblendedCost");
      total += amount(cost, "Amount");
    }
  }
  const double monthly = py_round(total / w.days * DAYS_PER_MONTH, 2);
  cache_.emplace(key, monthly);
  return monthly;
}

GroupedCost CostExplorerClient::get_grouped_cost(const std::string& start_date, const std::string& end_date,
                                                 const Json& filter, const Json& group_by, const std::string& metric) {
  const std::string key = cache_key("grouped_cost", {{"start", start_date},
                                                     {"end", end_date},
                                                     {"filter", filter.dump()},
                                                     {"group_by", group_by.dump()},
                                                     {"metric", metric}});
  if (auto it = cache_.find(key); it != cache_.end()) return std::get<GroupedCost>(it->second);
  const Window w = effective_window(kCostAndUsage, start_date, end_date);
  Json request = {{"TimePeriod", time_period(w.start, w.end)},
                  {"Granularity", "MONTHLY"},
                  {"Metrics", Json::array({metric})}};
  if (!filter.is_null()) request["Filter"] = filter;
  if (!group_by.is_null()) request["GroupBy"] = group_by;
  bool denied = false;
  const auto pages = fetch_pages(kCostAndUsage, request, &denied);

  GroupedCost out;
  out.window_days = w.days;
  out.access_denied = denied;
  for (const auto& page : pages) {
    for (const auto& period : list_or_empty(page, "ResultsByTime")) {
      for (const auto& group : list_or_empty(period, "Groups")) {
        CostGroup row;
        for (const auto& k : list_or_empty(group, "Keys")) {
          row.keys.push_back(k.is_string() ? k.get<std::string>() : std::string());
        }
        row.amount = finite_amount(member_or_empty(member_or_empty(group, "Metrics"), metric.c_str()), "Amount");
        out.groups.push_back(std::move(row));
      }
    }
  }
  // A partial answer is not kept: the next ask tries again.
  if (!denied) cache_.emplace(key, out);
  return out;
}

}  // namespace quillmere
