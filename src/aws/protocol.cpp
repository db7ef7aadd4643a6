#include "aws/protocol.hpp"

#include <stdexcept>

#include "aws/model.hpp"
#include "aws/protocol_codec.hpp"

namespace aws {

namespace {

const ServiceModel& model_or_throw(const std::string& service) {
  const ServiceModel* model = find_model(service);
  if (!model) throw std::invalid_argument("Unknown service: \"" + service + "\"");
  return *model;
}

const Operation& operation_or_throw(const ServiceModel& model, const std::string& operation) {
  const Operation* op = model.operation(operation);
  if (!op)
    throw std::invalid_argument("Unknown operation \"" + operation + "\" for service " + model.info().service +
                                " (not in tools/aws_operations.txt)");
  return *op;
}

}  // namespace

const ServiceInfo* find_service(const std::string& service) {
  const ServiceModel* model = find_model(service);
  return model ? &model->info() : nullptr;
}

const PaginatorInfo* find_paginator(const std::string& service, const std::string& operation) {
  const ServiceModel* model = find_model(service);
  return model ? model->paginator(operation) : nullptr;
}

HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params) {
  const Operation& op = operation_or_throw(model, operation);
  detail::validate_params(op, params);
  return detail::serialize(model, op, params);
}

Json parse_response(const ServiceModel& model, const std::string& operation, const HttpResponse& response) {
  return detail::parse(model, operation_or_throw(model, operation), response);
}

HttpRequest serialize_request(const std::string& service, const std::string& operation, const Json& params) {
  return serialize_request(model_or_throw(service), operation, params);
}

Json parse_response(const std::string& service, const std::string& operation, const HttpResponse& response) {
  return parse_response(model_or_throw(service), operation, response);
}

}  // namespace aws
