#include "aws/model.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "aws/errors.hpp"
#include "aws/model_tables.hpp"

namespace aws {

namespace {

using OJson = nlohmann::ordered_json;

// The model's type names and how the codecs treat each; any other is refused.
const std::map<std::string, ShapeKind, std::less<>>& known_types() {
  static const std::map<std::string, ShapeKind, std::less<>> kTypes = {
      {"structure", ShapeKind::structure},  {"list", ShapeKind::list},
      {"map", ShapeKind::map},              {"string", ShapeKind::text},
      {"character", ShapeKind::text},       {"boolean", ShapeKind::boolean},
      {"integer", ShapeKind::integer},      {"long", ShapeKind::integer},
      {"byte", ShapeKind::integer},         {"short", ShapeKind::integer},
      {"biginteger", ShapeKind::integer},   {"float", ShapeKind::floating},
      {"double", ShapeKind::floating},      {"bigdecimal", ShapeKind::floating},
      {"timestamp", ShapeKind::timestamp},  {"blob", ShapeKind::blob},
  };
  return kTypes;
}

bool is_implemented_protocol(const std::string& p) {
  return p == "query" || p == "ec2" || p == "json" || p == "rest-json" || p == "rest-xml";
}

std::string text_of(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Overlays the traits a model object (a shape or a member reference) states.
void overlay_traits(ShapeRef& ref, const OJson& j) {
  if (j.contains("location")) ref.location = text_of(j, "location");
  if (j.contains("locationName")) ref.location_name = text_of(j, "locationName");
  if (j.contains("queryName")) ref.query_name = text_of(j, "queryName");
  if (j.contains("timestampFormat")) ref.timestamp_format = text_of(j, "timestampFormat");
  if (j.contains("flattened")) ref.flattened = flag_of(j, "flattened");
  if (j.contains("xmlAttribute")) ref.xml_attribute = flag_of(j, "xmlAttribute");
  if (j.contains("jsonvalue")) ref.jsonvalue = flag_of(j, "jsonvalue");
  if (j.contains("hostLabel")) ref.host_label = flag_of(j, "hostLabel");
  if (j.contains("streaming")) ref.streaming = flag_of(j, "streaming");
  if (j.contains("idempotencyToken")) ref.idempotency_token = flag_of(j, "idempotencyToken");
  if (j.contains("eventstream")) ref.eventstream = flag_of(j, "eventstream");
  if (j.contains("resultWrapper")) ref.result_wrapper = text_of(j, "resultWrapper");
  if (auto it = j.find("xmlNamespace"); it != j.end()) {
    ref.has_xml_namespace = true;
    if (it->is_string()) {
      ref.xml_namespace_uri = it->get<std::string>();
      ref.xml_namespace_prefix.clear();
    } else if (it->is_object()) {
      ref.xml_namespace_uri = text_of(*it, "uri");
      ref.xml_namespace_prefix = text_of(*it, "prefix");
    }
  }
}

std::vector<std::string> one_or_many(const OJson& j) {
  std::vector<std::string> out;
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

const std::string& ShapeRef::type() const {
  static const std::string kNone;
  return shape ? shape->type : kNone;
}

const Member* Shape::find_member(std::string_view member_name) const {
  for (const auto& m : members)
    if (m.name == member_name) return &m;
  return nullptr;
}

std::unique_ptr<ServiceModel> ServiceModel::from_text(std::string_view text, const std::string& service) {
  OJson model;
  try {
    model = OJson::parse(text);
  } catch (const OJson::parse_error& e) {
    throw std::invalid_argument(std::string("service model: invalid JSON: ") + e.what());
  }
  return from_json(model, service);
}

std::unique_ptr<ServiceModel> ServiceModel::from_json(const OJson& model, const std::string& service) {
  if (!model.is_object()) throw std::invalid_argument("service model: not a JSON object");
  std::unique_ptr<ServiceModel> out(new ServiceModel());
  const OJson metadata = model.value("metadata", OJson::object());

  std::string protocol = text_of(metadata, "protocol");
  if (!is_implemented_protocol(protocol)) {
    protocol.clear();
    for (const auto& p : metadata.value("protocols", OJson::array()))
      if (p.is_string() && is_implemented_protocol(p.get<std::string>())) {
        protocol = p.get<std::string>();
        break;
      }
  }
  if (protocol.empty())
    throw std::invalid_argument("service model: unsupported protocol \"" + text_of(metadata, "protocol") + "\"");

  ServiceInfo& info = out->info_;
  info.protocol = protocol;
  info.api_version = text_of(metadata, "apiVersion");
  info.endpoint_prefix = text_of(metadata, "endpointPrefix");
  info.service_id = text_of(metadata, "serviceId");
  info.service = service.empty() ? info.endpoint_prefix : service;
  info.signing_name = text_of(metadata, "signingName");
  if (info.signing_name.empty()) info.signing_name = info.endpoint_prefix;
  info.target_prefix = text_of(metadata, "targetPrefix");
  info.json_version = text_of(metadata, "jsonVersion");
  if (protocol == "json" && info.json_version.empty()) info.json_version = "1.0";
  if (auto g = model.find("global"); g != model.end() && g->is_object()) {
    info.global_endpoint = text_of(*g, "host");
    info.global_region = text_of(*g, "region");
  }
  out->xml_namespace_ = text_of(metadata, "xmlNamespace");

  // Shapes in three passes: names, own traits, then references (which copy
  // the target's traits, so every target's own traits must be known first).
  const OJson shapes = model.value("shapes", OJson::object());
  if (!shapes.is_object()) throw std::invalid_argument("service model: \"shapes\" is not an object");
  for (auto it = shapes.begin(); it != shapes.end(); ++it) {
    auto shape = std::make_unique<Shape>();
    shape->name = it.key();
    shape->type = text_of(*it, "type");
    const auto kind = known_types().find(shape->type);
    if (kind == known_types().end())
      throw std::invalid_argument("service model: shape " + it.key() + " has unknown type \"" + shape->type + "\"");
    shape->kind = kind->second;
    shape->self.shape = shape.get();
    out->shapes_.emplace(it.key(), std::move(shape));
  }
  for (auto it = shapes.begin(); it != shapes.end(); ++it) overlay_traits(out->shapes_[it.key()]->self, *it);

  auto resolve = [&out](const OJson& ref, const std::string& where) {
    const std::string target = ref.is_object() ? text_of(ref, "shape") : std::string();
    auto found = out->shapes_.find(target);
    if (found == out->shapes_.end())
      throw std::invalid_argument("service model: " + where + " refers to undefined shape \"" + target + "\"");
    ShapeRef r = found->second->self;
    // A shape's own locationName names it only as a document root; inside
    // a structure the member's name counts (ElastiCache's
    // LogDeliveryConfigurations list is sent under that member name).
    r.location_name.clear();
    overlay_traits(r, ref);
    return r;
  };

  for (auto it = shapes.begin(); it != shapes.end(); ++it) {
    Shape& shape = *out->shapes_[it.key()];
    const OJson& j = *it;
    if (auto m = j.find("members"); m != j.end() && m->is_object()) {
      std::set<std::string> required;
      for (const auto& r : j.value("required", OJson::array()))
        if (r.is_string()) required.insert(r.get<std::string>());
      for (auto mi = m->begin(); mi != m->end(); ++mi) {
        Member member;
        member.name = mi.key();
        member.ref = resolve(*mi, shape.name + "." + mi.key());
        member.required = required.count(mi.key()) > 0;
        shape.members.push_back(std::move(member));
      }
    }
    if (shape.type == "list") shape.member = resolve(j.value("member", OJson::object()), shape.name + ".member");
    if (shape.type == "map") {
      shape.key = resolve(j.value("key", OJson::object()), shape.name + ".key");
      shape.value = resolve(j.value("value", OJson::object()), shape.name + ".value");
    }
    shape.payload = text_of(j, "payload");
    shape.is_union = flag_of(j, "union");
    shape.is_document = flag_of(j, "document");
    shape.is_exception = flag_of(j, "exception");
    if (auto e = j.find("error"); e != j.end() && e->is_object()) shape.error_code = text_of(*e, "code");
  }

  const OJson operations = model.value("operations", OJson::object());
  for (auto it = operations.begin(); it != operations.end(); ++it) {
    Operation op;
    op.name = it.key();
    const OJson http = it->value("http", OJson::object());
    if (auto m = text_of(http, "method"); !m.empty()) op.http_method = m;
    if (auto u = text_of(http, "requestUri"); !u.empty()) op.request_uri = u;
    if (auto rc = http.find("responseCode"); rc != http.end() && rc->is_number_integer()) op.response_code = rc->get<int>();
    if (auto in = it->find("input"); in != it->end()) op.input = resolve(*in, op.name + " input");
    if (auto o = it->find("output"); o != it->end()) op.output = resolve(*o, op.name + " output");
    if (auto ep = it->find("endpoint"); ep != it->end() && ep->is_object()) op.host_prefix = text_of(*ep, "hostPrefix");
    op.http_checksum_required = flag_of(*it, "httpChecksumRequired");
    out->operations_.emplace(op.name, std::move(op));
  }

  const OJson paginators = model.value("paginators", OJson::object());
  for (auto it = paginators.begin(); it != paginators.end(); ++it) {
    if (!it->is_object()) continue;
    PaginatorInfo p;
    p.input_tokens = one_or_many(it->value("input_token", OJson()));
    p.output_tokens = one_or_many(it->value("output_token", OJson()));
    p.more_results = text_of(*it, "more_results");
    p.limit_key = text_of(*it, "limit_key");
    p.result_keys = one_or_many(it->value("result_key", OJson()));
    out->paginators_.emplace(it.key(), std::move(p));
  }
  return out;
}

const Operation* ServiceModel::operation(const std::string& name) const {
  if (const auto* last = last_operation_.load(std::memory_order_relaxed); last && last->first == name) return &last->second;
  auto it = operations_.find(name);
  if (it == operations_.end()) return nullptr;
  last_operation_.store(&*it, std::memory_order_relaxed);
  return &it->second;
}

const PaginatorInfo* ServiceModel::paginator(const std::string& op) const {
  auto it = paginators_.find(op);
  return it == paginators_.end() ? nullptr : &it->second;
}

const Shape* ServiceModel::shape(const std::string& name) const {
  auto it = shapes_.find(name);
  return it == shapes_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ServiceModel::operation_names() const {
  std::vector<std::string> names;
  for (const auto& [name, op] : operations_) names.push_back(name);
  return names;
}

namespace {

struct EmbeddedSlot {
  std::once_flag once;
  std::unique_ptr<ServiceModel> model;
};

// One slot per embedded service, created once; each model is parsed on its
// first use and kept for the life of the process.
std::map<std::string, EmbeddedSlot>& embedded_slots() {
  static std::map<std::string, EmbeddedSlot> slots = [] {
    std::map<std::string, EmbeddedSlot> m;
    for (std::size_t i = 0; i < detail::kEmbeddedModelCount; ++i) m[detail::kEmbeddedModels[i].service];
    return m;
  }();
  return slots;
}

const detail::EmbeddedModel* embedded_entry(const std::string& service) {
  for (std::size_t i = 0; i < detail::kEmbeddedModelCount; ++i)
    if (service == detail::kEmbeddedModels[i].service) return &detail::kEmbeddedModels[i];
  return nullptr;
}

}  // namespace

const ServiceModel* find_model(const std::string& service) {
  // The model found last on this thread, looked at first: the calls of a
  // scan come in runs on one service. Slots live as long as the process,
  // and one is remembered only once its model is read.
  thread_local const std::pair<const std::string, EmbeddedSlot>* last = nullptr;
  if (last && last->first == service) return last->second.model.get();
  auto& slots = embedded_slots();
  auto it = slots.find(service);
  if (it == slots.end()) return nullptr;
  EmbeddedSlot& slot = it->second;
  std::call_once(slot.once, [&] {
    const auto* entry = embedded_entry(service);
    std::string text;
    for (const char* const* c = entry->chunks; *c != nullptr; ++c) text += *c;
    try {
      slot.model = ServiceModel::from_text(text, service);
    } catch (const std::exception& e) {
      throw Error("The embedded model of " + service + " could not be read: " + e.what());
    }
  });
  last = &*it;
  return slot.model.get();
}

std::vector<std::string> embedded_services() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < detail::kEmbeddedModelCount; ++i) names.push_back(detail::kEmbeddedModels[i].service);
  std::sort(names.begin(), names.end());
  return names;
}

std::string embedded_model_source() { return detail::kEmbeddedModelSource; }

}  // namespace aws
