/*
 * Answers monthly price questions through a cache shared between threads. The first caller for a
 * key leaves a future in the cache and does the look-up without holding the lock; callers that
 * arrive meanwhile wait on that future, and later ones read the stored answer. The look-up builds
 * a Price List query, reduces the returned products to per-month prices and accepts the result
 * only if one distinct price remains. Otherwise it turns to the shipped table, and records the key
 * as failed if the service call itself failed or access had already been denied.
 */
#include "quillmere/pricing/pricing_client.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "aws/errors.hpp"
#include "quillmere/core/errors.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

namespace {

using Json = nlohmann::json;

constexpr const char* kLogger = "quillmere.services.pricing_client";
// The Price List service answers in us-east-1 for every region's prices.
constexpr const char* kPricingRegion = "us-east-1";
// A year's 8760 hours over 12 months; an hourly 0.005 USD becomes 3.65 USD a month.
constexpr double kHoursPerMonth = 730.0;

// What to ask the Price List service for one resource type and variant, and
// which of the returned products are the one meant.
struct Query {
  std::string service_code;
  std::vector<std::pair<std::string, std::string>> filters;
  // Compared with the end of the product's usagetype, since AWS puts a region prefix before it in
  // many regions: "USW2-TimedStorage-ByteHrs" matches "TimedStorage-ByteHrs". TERM_MATCH compares
  // whole values, so this test is made on the reply instead.
  std::string usagetype_suffix;  // empty: every product returned
};

// Gives nullopt for a combination it does not know, which sends the look-up to the shipped table
// without a service call. Any ec2_volume variant is accepted and passed on as volumeApiName, so an
// unknown volume type shows up only as a reply with no matching product.
std::optional<Query> query_for(const std::string& resource_type, const std::string& region,
                               const std::string& variant) {
  if (resource_type == "ec2_volume") {
    return Query{"AmazonEC2",
                 {{"productFamily", "Storage"},
                  {"volumeApiName", variant},
                  {"regionCode", region},
                  {"locationType", "AWS Region"}},
                 ""};
  }
  if (resource_type == "cloudwatch_log_group" && variant == "storage_per_gb_month") {
    return Query{"AmazonCloudWatch",
                 {{"productFamily", "Storage Snapshot"}, {"regionCode", region}},
                 "TimedStorage-ByteHrs"};
  }
  if (resource_type == "eip" && variant == "_default") {
    return Query{"AmazonVPC", {{"regionCode", region}}, "PublicIPv4:IdleAddress"};
  }
  return std::nullopt;
}

// Monthly factor for a Price List unit, or nullopt for a unit we cannot turn
// into "per month".
std::optional<double> monthly_factor(const std::string& unit) {
  static const std::set<std::string> kMonthly = {"GB-Mo", "GB-month", "GB-Month", "GB-Mo-Month"};
  static const std::set<std::string> kHourly = {"Hrs", "Hours", "Hour", "hour", "hours", "Hr"};
  if (kMonthly.count(unit)) return 1.0;
  if (kHourly.count(unit)) return kHoursPerMonth;
  return std::nullopt;
}

// Reads the USD amount, which the service sends as text: "0.0800000000" gives 0.08. The whole text
// must be a finite number of at least zero, so "0.08 USD" and an empty text give nullopt. Zero is
// a valid price.
std::optional<double> parse_usd(const Json& price_per_unit) {
  if (!price_per_unit.is_object() || !price_per_unit.contains("USD")) return std::nullopt;
  const Json& usd = price_per_unit["USD"];
  if (usd.is_number()) return usd.get<double>();
  if (!usd.is_string()) return std::nullopt;
  const std::string text = usd.get<std::string>();
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// The first-tier on-demand prices of one price-list item, per month.
void collect_prices(const Json& item, const Query& q, std::vector<double>& out, std::set<std::string>& odd_units) {
  if (!item.is_object()) return;
  // The two arms yield a temporary copy, whose life the reference extends to the end of the
  // function.
  const Json& product = item.contains("product") ? item["product"] : Json();
  if (!q.usagetype_suffix.empty()) {
    const Json attrs = product.is_object() ? product.value("attributes", Json::object()) : Json::object();
    const Json usagetype = attrs.is_object() ? attrs.value("usagetype", Json()) : Json();
    if (!usagetype.is_string() || !usagetype.get<std::string>().ends_with(q.usagetype_suffix)) return;
  }
  // Products without on-demand terms add nothing, so reserved prices cannot make the answer
  // ambiguous.
  if (!item.contains("terms") || !item["terms"].is_object() || !item["terms"].contains("OnDemand")) return;
  const Json& on_demand = item["terms"]["OnDemand"];
  if (!on_demand.is_object()) return;
  for (const auto& [term_code, term] : on_demand.items()) {
    if (!term.is_object() || !term.contains("priceDimensions") || !term["priceDimensions"].is_object()) continue;
    for (const auto& [rate_code, dim] : term["priceDimensions"].items()) {
      if (!dim.is_object()) continue;
      // A single resource pays the first tier's rate.
      const Json begin = dim.value("beginRange", Json("0"));
      // A missing or non-text beginRange counts as the first tier. Without this skip, tiers of
      // 0.10 and 0.08 USD would look like two competing prices and the look-up would find none.
      if (begin.is_string() && begin.get<std::string>() != "0") continue;
      const auto usd = parse_usd(dim.value("pricePerUnit", Json()));
      if (!usd) continue;
      const Json unit_field = dim.value("unit", Json(""));
      const std::string unit = unit_field.is_string() ? unit_field.get<std::string>() : unit_field.dump();
      const auto factor = monthly_factor(unit);
      // The unit is remembered rather than guessed at; it is named in the warning if no usable
      // price turns up.
      if (!factor) {
        odd_units.insert(unit);
        continue;
      }
      out.push_back(*usd * *factor);
    }
  }
}

std::string key_text(const std::string& resource_type, const std::string& variant, const std::string& region,
                     const Json& attributes) {
  std::string s = resource_type + "/" + variant + " in " + region;
  if (attributes.is_object() && !attributes.empty()) s += " " + attributes.dump();
  return s;
}

}  // namespace

PricingClient::PricingClient(std::shared_ptr<aws::Session> session)
    : PricingClient(std::move(session), std::make_shared<SnapshotLoader>()) {}

PricingClient::PricingClient(std::shared_ptr<aws::Session> session, std::shared_ptr<const SnapshotLoader> table)
    : session_(std::move(session)), table_(std::move(table)) {
  // Keeps table_ non-null for the client's whole life; the fallback path dereferences it without a
  // check.
  if (!table_) table_ = std::make_shared<SnapshotLoader>();
}

PricingClient::~PricingClient() = default;

// Returns a copy taken under the lock, so the caller can walk it while other threads add failures.
std::vector<FailedPriceLookup> PricingClient::failed_lookups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// Built on first use and kept until the program ends, so get_price can hold a reference to it as
// its default argument.
const nlohmann::json& no_price_attributes() {
  static const Json kNone = Json::object();
  return kNone;
}

std::optional<double> PricingClient::get_price(const std::string& resource_type, const std::string& region,
                                               const std::string& variant, const nlohmann::json& attributes) const {
  // Null reads as no attributes. The key is built on every call (the rules
  // ask per volume, per instance), so the usual empty set is not dumped.
  const Json& attrs = attributes.is_null() ? no_price_attributes() : attributes;
  const bool no_attrs = attrs.is_object() && attrs.empty();
  // The key is built in this thread's buffer: a known key then costs no
  // allocation, and its answer is read without touching the future.
  thread_local std::string key;
  key.clear();
  // The separator keeps neighbouring parts apart: "ab" then "c" must not give the same key as "a"
  // then "bc". The attributes are dumped with sorted names, so the order in which they were added
  // does not matter.
  key.append(resource_type).append(1, '\x1f').append(region).append(1, '\x1f').append(variant).append(1, '\x1f');
  if (no_attrs) {
    key.append("{}");
  } else {
    key.append(attrs.dump());
  }

  // The promise (two allocations) only for the first ask of a key.
  std::optional<std::promise<std::optional<double>>> promise;
  std::shared_future<std::optional<double>> pending;
  {
    // Finding the key missing and inserting its future happen under one lock, so two threads
    // cannot both become the one that asks.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (it->second.ready) return it->second.price;
      pending = it->second.pending;
    } else {
      promise.emplace();
      cache_.emplace(key, CachedPrice{promise->get_future().share(), false, std::nullopt});
    }
  }
  // Another thread is asking for this key: take its answer.
  if (!promise) return pending.get();

  const std::string own_key = key;  // the look-up may price something else on this thread
  try {
    // Runs without mu_ held, so other keys are not blocked by a slow service call, and look_up can
    // lock mu_ itself.
    const auto price = look_up(resource_type, region, variant, attrs);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& entry = cache_.at(own_key);
      entry.price = price;
      entry.ready = true;
    }
    promise->set_value(price);
    return price;
  } catch (...) {
    // Only an unreadable shipped table gets here; let the next call retry.
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The entry goes before the waiters are woken: one that retries at once must find no entry
      // and start a new look-up, not the future that holds this exception.
      cache_.erase(own_key);
    }
    promise->set_exception(std::current_exception());
    throw;
  }
}

std::optional<double> PricingClient::look_up(const std::string& resource_type, const std::string& region,
                                             const std::string& variant, const Json& attributes) const {
  auto log = get_logger(kLogger);
  // Without a session the answer is the table's alone, and nothing is added to the failed
  // look-ups.
  if (!session_) {
    std::call_once(table_only_note_, [&] {
      log->info("No AWS session for the Price List service; prices come from the shipped list-price table");
    });
    return table_price(resource_type, region, variant);
  }

  std::string why_not;
  std::string error_code;  // set only when the call itself failed
  // Once set, the flag spares each later key a call that would be refused too. Those keys are
  // still recorded as AccessDenied, so the record covers the prices affected and not just the
  // first one refused.
  if (access_denied_.load()) {
    why_not = "access to the Price List service was denied earlier";
    error_code = "AccessDenied";
  } else if (auto price = query_price_list(resource_type, region, variant, attributes, why_not, error_code)) {
    return price;
  }

  // Read before anything is recorded: if the table cannot be read this throws, and the retried key
  // does not end up in failed_ twice.
  const auto fallback = table_price(resource_type, region, variant);
  const std::string what = key_text(resource_type, variant, region, attributes);
  const std::string as_of = table_->prices_as_of().value_or("unknown date");
  // A call that succeeded but gave no single price leaves error_code empty, so it is warned about
  // but not recorded as a failure.
  if (!error_code.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    failed_.push_back(FailedPriceLookup{
        what, region, error_code,
        fallback ? "estimated from the shipped list price (as of " + as_of + ")" : std::string("unpriced")});
  }
  if (fallback) {
    log->warn("Price List look-up for {} gave no price ({}); using the shipped list price {} USD (as of {})", what,
              why_not, *fallback, as_of);
  } else {
    log->warn("Price List look-up for {} gave no price ({}), and the shipped price table has none either", what,
              why_not);
  }
  return fallback;
}

// Returns a price only when the reply settles on one. Otherwise why_not is filled in for the
// warning, and error_code as well if the call threw. Exceptions derived from std::exception stop
// here, so a service fault leads to the fallback and not to the caller.
std::optional<double> PricingClient::query_price_list(const std::string& resource_type, const std::string& region,
                                                      const std::string& variant, const Json& attributes,
                                                      std::string& why_not, std::string& error_code) const {
  const auto query = query_for(resource_type, region, variant);
  if (!query) {
    why_not = "no Price List query is known for this resource type and variant";
    return std::nullopt;
  }
  Json filters = Json::array();
  for (const auto& [field, value] : query->filters) {
    filters.push_back({{"Type", "TERM_MATCH"}, {"Field", field}, {"Value", value}});
  }
  // Caller attributes are added to the built-in filters, not put in their place, so they can only
  // narrow the match.
  if (attributes.is_object()) {
    for (const auto& [field, value] : attributes.items()) {
      filters.push_back(
          {{"Type", "TERM_MATCH"}, {"Field", field}, {"Value", value.is_string() ? value.get<std::string>() : value.dump()}});
    }
  }
  const Json params = {{"ServiceCode", query->service_code},
                       {"Filters", filters},
                       {"FormatVersion", "aws_v1"},
                       {"MaxResults", 100}};

  std::vector<double> prices;
  std::set<std::string> odd_units;
  int malformed = 0;
  try {
    auto client = session_->client("pricing", kPricingRegion);
    client->paginate_each("GetProducts", params, [&](const Json& page) {
      const Json list = page.is_object() ? page.value("PriceList", Json::array()) : Json::array();
      if (!list.is_array()) {
        ++malformed;
        return true;
      }
      for (const auto& entry : list) {
        // Each product comes as a JSON document inside a string.
        Json item;
        if (entry.is_string()) {
          // With exceptions off, a broken document is counted and skipped, and the other products
          // on the page are still read.
          item = Json::parse(entry.get<std::string>(), nullptr, /*allow_exceptions=*/false);
          if (item.is_discarded()) {
            ++malformed;
            continue;
          }
        } else {
          item = entry;
        }
        collect_prices(item, *query, prices, odd_units);
      }
      return true;
    });
  } catch (const aws::ServiceError& e) {
    // Prices from pages already read are dropped along with the failure, since a page not yet seen
    // could have held a different one.
    if (e.is_access_denied()) access_denied_.store(true);
    why_not = e.what();
    error_code = error_code_of(e);
    return std::nullopt;
  } catch (const std::exception& e) {
    why_not = e.what();
    error_code = error_code_of(e);
    return std::nullopt;
  }

  std::vector<double> distinct;
  for (double p : prices) {
    bool seen = false;
    // Several products often carry the same rate. The tolerance, relative for prices above 1,
    // makes values that differ only by floating-point rounding count as one.
    for (double d : distinct) seen = seen || std::fabs(d - p) <= 1e-12 * std::max(1.0, std::fabs(p));
    if (!seen) distinct.push_back(p);
  }
  // One distinct price is enough, even if other entries were unreadable or in odd units. Two
  // products at 0.08 give 0.08; 0.08 and 0.10 give no price, because nothing here says which one
  // is meant.
  if (distinct.size() == 1) return distinct.front();
  if (distinct.size() > 1) {
    why_not = std::to_string(distinct.size()) + " different on-demand prices matched";
  } else if (!odd_units.empty()) {
    why_not = "only prices in unit \"" + *odd_units.begin() + "\" matched";
  } else if (malformed > 0) {
    why_not = "the reply held " + std::to_string(malformed) + " unreadable price list entries";
  } else {
    why_not = "no matching product";
  }
  return std::nullopt;
}

// Takes no attributes: a look-up narrowed by them falls back to the same table price as one
// without.
std::optional<double> PricingClient::table_price(const std::string& resource_type, const std::string& region,
                                                 const std::string& variant) const {
  // Only the monthly keys of the table can answer a monthly price.
  if (resource_type != "ec2_volume" && resource_type != "cloudwatch_log_group" && resource_type != "eip") {
    return std::nullopt;
  }
  return table_->get_price(resource_type, region, variant);
}

}  // namespace quillmere
