// A service's wire model: its operations and the shapes they reach, read
// from AWS's service model JSON (the service-2.json form, plus a
// "paginators" object in paginators-1.json form). The serializers and
// parsers of protocol.cpp read nothing else about a service. Models are
// immutable once built; pointers into one stay valid for its lifetime.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/protocol.hpp"

namespace aws {

struct Shape;

// What the XML reply parser works out once from a structure's members, on
// first use (protocol_parse.cpp).
struct XmlMemberIndex {
  struct Name {
    std::string name;      // an element name the member is read from
    std::uint32_t member;  // index into Shape::members
    bool fallback;         // read only where no element has the member's first name
  };
  std::vector<Name> names;             // same names next to each other
  std::vector<std::uint32_t> by_name;  // members read from the body, in the order of their names
  // Each name's entries, by a hash of the name: open addressing, a power
  // of two in size, at least half free.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t first = 0;  // index into `names`
    std::uint32_t count = 0;  // entries of the name; 0: a free slot
  };
  std::vector<Slot> table;
};

// A shape's type as the codecs branch on it: the model's type names folded
// into the groups that are read and written alike.
enum class ShapeKind : unsigned char {
  structure,
  list,
  map,
  boolean,
  integer,    // integer, long, byte, short, biginteger
  floating,   // float, double, bigdecimal
  timestamp,
  blob,
  text,       // string, character
};

// One reference to a shape, with the serialisation traits that apply there:
// the shape's own traits overlaid by those of the member pointing at it
// (a member's flattened, xmlNamespace... win over the shape's). The
// locationName is the member's alone; a shape's own one is in Shape::self
// and names the shape only where it is a document's root element.
struct ShapeRef {
  const Shape* shape = nullptr;
  std::string location;          // "", "uri", "querystring", "header", "headers", "statusCode"
  std::string location_name;     // "" when the model names none
  std::string query_name;        // ec2 only
  std::string timestamp_format;  // "", "iso8601", "unixTimestamp", "rfc822"
  std::string xml_namespace_uri;
  std::string xml_namespace_prefix;
  bool has_xml_namespace = false;
  bool flattened = false;
  bool xml_attribute = false;
  bool jsonvalue = false;
  bool host_label = false;
  bool streaming = false;
  bool idempotency_token = false;
  bool eventstream = false;
  std::string result_wrapper;  // operation outputs of the query protocol

  explicit operator bool() const { return shape != nullptr; }
  const std::string& type() const;
  ShapeKind kind() const;  // text when there is no shape
};

struct Member {
  std::string name;
  ShapeRef ref;
  bool required = false;
};

struct Shape {
  std::string name;
  std::string type;  // structure, list, map, string, integer, long, float, double, boolean, timestamp, blob
  ShapeKind kind = ShapeKind::text;  // from type
  ShapeRef self;     // the shape's own traits (self.shape == this)
  std::vector<Member> members;  // structures, in model order
  ShapeRef member;              // lists
  ShapeRef key, value;          // maps
  std::string payload;          // REST structures: the member sent as the whole body
  bool is_union = false;
  bool is_document = false;
  bool is_exception = false;
  std::string error_code;  // exceptions whose wire code differs from the shape name

  mutable std::once_flag xml_index_once;
  mutable XmlMemberIndex xml_index;  // filled under xml_index_once

  const Member* find_member(std::string_view name) const;
};

inline ShapeKind ShapeRef::kind() const { return shape ? shape->kind : ShapeKind::text; }

struct Operation {
  std::string name;
  std::string http_method = "POST";
  std::string request_uri = "/";
  int response_code = 200;
  ShapeRef input;   // empty when the operation takes no input
  ShapeRef output;  // empty when it returns nothing modelled
  std::string host_prefix;  // unexpanded, e.g. "{AccountId}."
  bool http_checksum_required = false;  // send Content-MD5 of the body
};

class ServiceModel {
 public:
  // Builds a model from service-2.json content. `service` is the SDK
  // client name ("ec2"); when empty it comes from the model's
  // endpointPrefix. Member order matters (XML bodies follow it), hence
  // ordered JSON. Throws std::invalid_argument naming what is wrong
  // (unknown protocol, a reference to an undefined shape...).
  static std::unique_ptr<ServiceModel> from_json(const nlohmann::ordered_json& model, const std::string& service = "");
  // The same from JSON text; std::invalid_argument also for bad JSON.
  static std::unique_ptr<ServiceModel> from_text(std::string_view model_json, const std::string& service = "");

  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

  const ServiceInfo& info() const { return info_; }
  const std::string& protocol() const { return info_.protocol; }
  const std::string& xml_namespace() const { return xml_namespace_; }

  const Operation* operation(const std::string& name) const;
  const PaginatorInfo* paginator(const std::string& operation) const;
  const Shape* shape(const std::string& name) const;
  std::vector<std::string> operation_names() const;

 private:
  ServiceModel() = default;

  ServiceInfo info_;
  std::string xml_namespace_;
  std::map<std::string, std::unique_ptr<Shape>> shapes_;
  std::map<std::string, Operation> operations_;
  // The operation found last, looked at first: a request and its reply,
  // and the pages and calls of one listing, ask for the same one in a row.
  mutable std::atomic<const std::pair<const std::string, Operation>*> last_operation_{nullptr};
  std::map<std::string, PaginatorInfo> paginators_;
};

// The model the build embedded for a service, parsed on first use (thread
// safe); nullptr when the service is not in the generated tables. Throws
// aws::Error when the embedded text cannot be read (a broken build).
const ServiceModel* find_model(const std::string& service);

// SDK client names of every embedded service, sorted.
std::vector<std::string> embedded_services();

// Where the embedded models came from ("botocore 1.29.27 (...) and ...").
std::string embedded_model_source();

}  // namespace aws
