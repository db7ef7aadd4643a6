// The protocol layer on the embedded models: service and paginator tables,
// parameter checks, the wire details transport and rules rely on, and
// refusal of malformed replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "aws/errors.hpp"
#include "aws/model.hpp"
#include "aws/protocol.hpp"
#include "aws/protocol_wire.hpp"

namespace {

using aws::Json;

aws::HttpResponse reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  aws::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string invalid_argument_text(const std::string& service, const std::string& op, const Json& params) {
  try {
    aws::serialize_request(service, op, params);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------- tables

TEST(ProtocolTables, EveryListedOperationIsEmbedded) {
  std::ifstream in(std::filesystem::path(QM_SOURCE_DIR) / "tools" / "aws_operations.txt");
  ASSERT_TRUE(in) << "tools/aws_operations.txt";
  std::string line;
  int count = 0;
  std::set<std::string> services;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string service, op;
    if (!(words >> service >> op)) continue;
    ++count;
    services.insert(service);
    const aws::ServiceModel* model = aws::find_model(service);
    ASSERT_NE(model, nullptr) << service;
    EXPECT_NE(model->operation(op), nullptr) << service << " " << op;
  }
  EXPECT_GT(count, 90);
  EXPECT_EQ(aws::embedded_services(), std::vector<std::string>(services.begin(), services.end()));
}

TEST(ProtocolTables, ServiceInfoComesFromTheModels) {
  struct Row {
    const char* service;
    const char* protocol;
    const char* endpoint_prefix;
    const char* signing_name;
    const char* target_prefix;
    const char* json_version;
    const char* global_endpoint;
  };
  const Row rows[] = {
      {"ec2", "ec2", "ec2", "ec2", "", "", ""},
      {"cloudwatch", "query", "monitoring", "monitoring", "", "", ""},
      {"elbv2", "query", "elasticloadbalancing", "elasticloadbalancing", "", "", ""},
      {"sts", "query", "sts", "sts", "", "", ""},
      {"dynamodb", "json", "dynamodb", "dynamodb", "DynamoDB_20120810", "1.0", ""},
      {"logs", "json", "logs", "logs", "Logs_20140328", "1.1", ""},
      {"ce", "json", "ce", "ce", "AWSInsightsIndexService", "1.1", "ce.us-east-1.amazonaws.com"},
      {"organizations", "json", "organizations", "organizations", "AWSOrganizationsV20161128", "1.1",
       "organizations.us-east-1.amazonaws.com"},
      {"cost-optimization-hub", "json", "cost-optimization-hub", "cost-optimization-hub",
       "CostOptimizationHubService", "1.0", ""},
      {"pricing", "json", "api.pricing", "pricing", "AWSPriceListService", "1.1", ""},
      {"lambda", "rest-json", "lambda", "lambda", "", "", ""},
      {"bedrock", "rest-json", "bedrock", "bedrock", "", "", ""},
      {"s3", "rest-xml", "s3", "s3", "", "", ""},
  };
  for (const auto& r : rows) {
    const aws::ServiceInfo* info = aws::find_service(r.service);
    ASSERT_NE(info, nullptr) << r.service;
    EXPECT_EQ(info->service, r.service);
    EXPECT_EQ(info->protocol, r.protocol) << r.service;
    EXPECT_EQ(info->endpoint_prefix, r.endpoint_prefix) << r.service;
    EXPECT_EQ(info->signing_name, r.signing_name) << r.service;
    EXPECT_EQ(info->target_prefix, r.target_prefix) << r.service;
    EXPECT_EQ(info->json_version, r.json_version) << r.service;
    EXPECT_EQ(info->global_endpoint, r.global_endpoint) << r.service;
    EXPECT_EQ(info->global_region, std::string(r.global_endpoint).empty() ? "" : "us-east-1") << r.service;
    EXPECT_FALSE(info->api_version.empty()) << r.service;
  }
  EXPECT_EQ(aws::find_service("no-such-service"), nullptr);
}

TEST(ProtocolTables, PaginatorsComeFromTheModels) {
  using V = std::vector<std::string>;
  const aws::PaginatorInfo* p = aws::find_paginator("s3", "ListObjectsV2");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->input_tokens, V{"ContinuationToken"});
  EXPECT_EQ(p->output_tokens, V{"NextContinuationToken"});
  EXPECT_EQ(p->limit_key, "MaxKeys");
  EXPECT_EQ(p->result_keys, (V{"Contents", "CommonPrefixes"}));

  p = aws::find_paginator("s3", "ListMultipartUploads");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->input_tokens, (V{"KeyMarker", "UploadIdMarker"}));
  EXPECT_EQ(p->output_tokens, (V{"NextKeyMarker", "NextUploadIdMarker"}));
  EXPECT_EQ(p->more_results, "IsTruncated");

  p = aws::find_paginator("ec2", "DescribeInstances");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->input_tokens, V{"NextToken"});
  EXPECT_EQ(p->result_keys, V{"Reservations"});

  p = aws::find_paginator("elbv2", "DescribeLoadBalancers");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->input_tokens, V{"Marker"});
  EXPECT_EQ(p->output_tokens, V{"NextMarker"});

  p = aws::find_paginator("bedrock", "ListProvisionedModelThroughputs");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->input_tokens, V{"nextToken"});
  EXPECT_NE(aws::find_paginator("cost-optimization-hub", "ListRecommendations"), nullptr);

  EXPECT_EQ(aws::find_paginator("sts", "GetCallerIdentity"), nullptr);
  EXPECT_EQ(aws::find_paginator("s3", "NoSuchOperation"), nullptr);
}

TEST(ProtocolTables, ModelsLoadOnceAcrossThreads) {
  std::vector<const aws::ServiceModel*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = aws::find_model("sagemaker"); });
  for (auto& t : threads) t.join();
  for (const auto* m : seen) EXPECT_EQ(m, seen[0]);
  ASSERT_NE(seen[0], nullptr);
}

// Look-ups remember the last one found; asking in turns, for another
// name, an unknown one or of another model, still finds each one's own.
TEST(ProtocolTables, LookupsInTurnsFindTheirOwn) {
  const auto model_with = [](const char* code) {
    return aws::ServiceModel::from_text(std::string(R"({
      "metadata": {"protocol": "json", "apiVersion": "2020-01-01", "targetPrefix": "T"},
      "operations": {
        "A": {"name": "A", "http": {"method": "POST", "requestUri": "/"}, "errors": [], "input": {"shape": "In"}},
        "B": {"name": "B", "http": {"method": "POST", "requestUri": "/)") + code + R"("}}},
      "shapes": {"In": {"type": "structure", "members": {}}}})");
  };
  const auto first = model_with("one"), second = model_with("two");
  for (int round = 0; round < 2; ++round) {
    for (const auto* model : {first.get(), second.get()}) {
      ASSERT_NE(model->operation("B"), nullptr);
      EXPECT_EQ(model->operation("B")->request_uri, model == first.get() ? "/one" : "/two");
      EXPECT_EQ(model->operation("B")->name, "B");
      EXPECT_EQ(model->operation("Nope"), nullptr);
      ASSERT_NE(model->operation("A"), nullptr);
      EXPECT_TRUE(model->operation("A")->input);
      EXPECT_FALSE(model->operation("B")->input);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const char* service : {"ec2", "s3", "ec2", "no-such-service", "ec2"}) {
      const aws::ServiceModel* m = aws::find_model(service);
      if (std::string(service) == "no-such-service") {
        EXPECT_EQ(m, nullptr);
      } else {
        ASSERT_NE(m, nullptr) << service;
        EXPECT_EQ(m->info().service, service);
      }
    }
  }
}

// -------------------------------------------------------------- requests

TEST(ProtocolRequests, RefusesWhatTheSdkRefuses) {
  struct Row {
    const char* service;
    const char* op;
    const char* params;
    const char* expected;  // a part of the message
  };
  const Row rows[] = {
      {"ec2", "NoSuchOperation", "{}", "Unknown operation \"NoSuchOperation\" for service ec2"},
      {"no-such-service", "Foo", "{}", "Unknown service: \"no-such-service\""},
      {"s3", "GetObject", R"({"Bucket": "b"})", "Missing required parameter in input: \"Key\""},
      {"ec2", "DescribeInstances", R"({"Filter": []})", "Unknown parameter in input: \"Filter\", must be one of:"},
      {"ec2", "DescribeInstances", R"({"MaxResults": "50"})", "Invalid type for parameter MaxResults"},
      {"cloudwatch", "GetMetricStatistics",
       R"({"Namespace": "n", "MetricName": "m", "StartTime": 0, "EndTime": 0, "Period": 60,
           "Dimensions": [{"Value": "i-1"}]})",
       "Missing required parameter in Dimensions[0]: \"Name\""},
      {"cloudwatch", "GetMetricStatistics",
       R"({"Namespace": "n", "MetricName": "m", "StartTime": "yesterday", "EndTime": 0, "Period": 60})",
       "Invalid type for parameter StartTime"},
      {"s3", "GetObject", R"({"Bucket": "b", "Key": ""})", "Invalid length for parameter Key"},
      {"sts", "GetCallerIdentity", "[]", "must be a JSON object"},
  };
  for (const auto& r : rows) {
    const std::string text = invalid_argument_text(r.service, r.op, Json::parse(r.params));
    EXPECT_NE(text.find(r.expected), std::string::npos) << r.service << " " << r.op << ": \"" << text << "\"";
  }
  // Every problem at once, not just the first.
  const std::string both = invalid_argument_text("s3", "GetObject", Json{{"Key", "k"}, {"Bogus", 1}});
  EXPECT_NE(both.find("Missing required parameter in input: \"Bucket\""), std::string::npos) << both;
  EXPECT_NE(both.find("Unknown parameter in input: \"Bogus\""), std::string::npos) << both;
}

TEST(ProtocolRequests, NoParameterAddsAHeaderLine) {
  const Json params = {{"Bucket", "b"}, {"Key", "k"}, {"Body", "x"}, {"ContentType", "text/plain\r\nX-Evil: 1"}};
  EXPECT_THROW(aws::serialize_request("s3", "PutObject", params), std::invalid_argument);
  const Json meta = {{"Bucket", "b"}, {"Key", "k"}, {"Metadata", {{"a\nb", "v"}}}};
  EXPECT_THROW(aws::serialize_request("s3", "PutObject", meta), std::invalid_argument);
}

TEST(ProtocolRequests, HostPrefixesAreHostLabelsOnly) {
  // A run-time model with an endpoint trait, as the conformance suites use.
  auto model = aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "json", "apiVersion": "2020-01-01", "jsonVersion": "1.1", "targetPrefix": "T"},
    "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"},
                          "input": {"shape": "In"}, "endpoint": {"hostPrefix": "{AccountId}.data."}}},
    "shapes": {"In": {"type": "structure", "required": ["AccountId"],
                      "members": {"AccountId": {"shape": "S", "hostLabel": true}}},
               "S": {"type": "string"}}})");
  EXPECT_EQ(aws::serialize_request(*model, "Op", {{"AccountId", "123456789012"}}).host_prefix, "123456789012.data.");
  for (const char* bad : {"evil.com/", "a@b", "x:80", "a b"})
    EXPECT_THROW(aws::serialize_request(*model, "Op", {{"AccountId", bad}}), std::invalid_argument) << bad;
}

TEST(ProtocolRequests, S3KeepsTheBucketInTheEncodedPath) {
  aws::HttpRequest r =
      aws::serialize_request("s3", "GetObject", {{"Bucket", "my-bucket"}, {"Key", "scans/a b/c+d~é.json"}});
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/my-bucket/scans/a%20b/c%2Bd~%C3%A9.json");
  EXPECT_TRUE(r.query.empty());

  r = aws::serialize_request("s3", "GetBucketLocation", {{"Bucket", "my-bucket"}});
  EXPECT_EQ(r.path, "/my-bucket");
  ASSERT_EQ(r.query.size(), 1u);
  EXPECT_EQ(r.query[0], (std::pair<std::string, std::string>{"location", ""}));

  r = aws::serialize_request("s3", "PutObject",
                             {{"Bucket", "b"}, {"Key", "k.json"}, {"Body", "{\"a\":1}"},
                              {"ContentType", "application/json"}, {"Metadata", {{"tenant", "t1"}}}});
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("x-amz-meta-tenant"), "t1");
  EXPECT_TRUE(r.host_prefix.empty());
}

TEST(ProtocolRequests, ProtocolEnvelopes) {
  aws::HttpRequest r = aws::serialize_request("sts", "GetCallerIdentity", Json::object());
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.body, "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded; charset=utf-8");

  r = aws::serialize_request("ec2", "DescribeNatGateways",
                             {{"Filter", {{{"Name", "state"}, {"Values", {"available", "pending"}}}}}});
  EXPECT_EQ(r.body,
            "Action=DescribeNatGateways&Version=2016-11-15&Filter.1.Name=state&Filter.1.Value.1=available&"
            "Filter.1.Value.2=pending");

  r = aws::serialize_request("dynamodb", "ListTables", Json::object());
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.headers.at("x-amz-target"), "DynamoDB_20120810.ListTables");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-amz-json-1.0");

  r = aws::serialize_request("lambda", "GetFunction", {{"FunctionName", "arn:aws:lambda:us-east-1:1:function:f"}});
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Afunction%3Af");
  EXPECT_TRUE(r.body.empty());
}

// Form bodies byte for byte, in the order the model lists members: nested
// structures, lists (wrapped, flattened, renamed, empty), maps (wrapped and
// flattened, renamed keys and values), every scalar, and reserved characters.
TEST(ProtocolRequests, FormBodiesOfEveryShapeByteForByte) {
  auto model_for = [](const char* protocol) {
    return aws::ServiceModel::from_text(std::string(R"({
      "metadata": {"protocol": ")") + protocol + R"(", "apiVersion": "2020-01-01"},
      "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"}, "input": {"shape": "In"}}},
      "shapes": {
        "In": {"type": "structure", "members": {
          "name": {"shape": "S"},
          "Renamed": {"shape": "S", "locationName": "other", "queryName": "Queried"},
          "Nested": {"shape": "Inner"},
          "Wrapped": {"shape": "L"},
          "Named": {"shape": "NamedL"},
          "Flat": {"shape": "L", "flattened": true},
          "FlatNamed": {"shape": "NamedL", "flattened": true},
          "Empty": {"shape": "L"},
          "Map": {"shape": "M"},
          "FlatMap": {"shape": "NamedM", "flattened": true},
          "When": {"shape": "T"}, "Count": {"shape": "I"}, "Ratio": {"shape": "D"},
          "On": {"shape": "B"}, "Bytes": {"shape": "Blob"}}},
        "Inner": {"type": "structure", "members": {"deep": {"shape": "Inner2"}, "Items": {"shape": "L"}}},
        "Inner2": {"type": "structure", "members": {"Leaf": {"shape": "S"}}},
        "L": {"type": "list", "member": {"shape": "S"}},
        "NamedL": {"type": "list", "member": {"shape": "Inner2", "locationName": "item"}},
        "M": {"type": "map", "key": {"shape": "S"}, "value": {"shape": "S"}},
        "NamedM": {"type": "map", "key": {"shape": "S", "locationName": "K"}, "value": {"shape": "L", "locationName": "V"}},
        "S": {"type": "string"}, "T": {"type": "timestamp"}, "I": {"type": "integer"}, "D": {"type": "double"},
        "B": {"type": "boolean"}, "Blob": {"type": "blob"}}})");
  };
  const Json params = Json::parse(R"({
    "name": "a b&c=d/e~f+g\u00e9", "Renamed": "r",
    "Nested": {"deep": {"Leaf": "x"}, "Items": ["1", "2"]},
    "Wrapped": ["w1", "w2"], "Named": [{"Leaf": "n1"}, {"Leaf": "n2"}],
    "Flat": ["f1"], "FlatNamed": [{"Leaf": "fn"}], "Empty": [],
    "Map": {"k1": "v1", "k 2": "v2"}, "FlatMap": {"mk": ["mv1", "mv2"]},
    "When": "2024-05-06T07:08:09.5Z", "Count": 42, "Ratio": 0.25, "On": false, "Bytes": "hi?"})");
  const struct {
    const char* protocol;
    const char* body;
  } rows[] = {
      {"query",
       "Action=Op&Version=2020-01-01&name=a%20b%26c%3Dd%2Fe~f%2Bg%C3%A9&other=r&"
       "Nested.deep.Leaf=x&Nested.Items.member.1=1&Nested.Items.member.2=2&"
       "Wrapped.member.1=w1&Wrapped.member.2=w2&Named.item.1.Leaf=n1&Named.item.2.Leaf=n2&"
       "Flat.1=f1&item.1.Leaf=fn&Empty=&Map.entry.1.key=k%202&Map.entry.1.value=v2&"
       "Map.entry.2.key=k1&Map.entry.2.value=v1&FlatMap.1.K=mk&FlatMap.1.V.member.1=mv1&"
       "FlatMap.1.V.member.2=mv2&When=2024-05-06T07%3A08%3A09.500000Z&Count=42&Ratio=0.25&"
       "On=false&Bytes=aGk%2F"},
      {"ec2",
       "Action=Op&Version=2020-01-01&Name=a%20b%26c%3Dd%2Fe~f%2Bg%C3%A9&Queried=r&"
       "Nested.Deep.Leaf=x&Nested.Items.1=1&Nested.Items.2=2&Wrapped.1=w1&Wrapped.2=w2&"
       "Named.1.Leaf=n1&Named.2.Leaf=n2&Flat.1=f1&FlatNamed.1.Leaf=fn&Map.entry.1.key=k%202&"
       "Map.entry.1.value=v2&Map.entry.2.key=k1&Map.entry.2.value=v1&FlatMap.1.K=mk&"
       "FlatMap.1.V.1=mv1&FlatMap.1.V.2=mv2&When=2024-05-06T07%3A08%3A09.500000Z&Count=42&"
       "Ratio=0.25&On=false&Bytes=aGk%2F"},
  };
  for (const auto& r : rows) {
    const auto model = model_for(r.protocol);
    EXPECT_EQ(aws::serialize_request(*model, "Op", params).body, r.body) << r.protocol;
  }
}

// Every problem, named by where it sits in the params.
TEST(ProtocolRequests, ValidationNamesEveryProblemWhereItIs) {
  const auto model = aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "json", "apiVersion": "2020-01-01", "jsonVersion": "1.1", "targetPrefix": "T"},
    "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"}, "input": {"shape": "In"}}},
    "shapes": {
      "In": {"type": "structure", "required": ["Top"], "members": {
        "Top": {"shape": "S"}, "input": {"shape": "Inner"}, "Rows": {"shape": "Rows"}, "Tags": {"shape": "Tags"},
        "One": {"shape": "U"}}},
      "Inner": {"type": "structure", "required": ["Need"], "members": {"Need": {"shape": "S"}, "N": {"shape": "I"}}},
      "Rows": {"type": "list", "member": {"shape": "Inner"}},
      "Tags": {"type": "map", "key": {"shape": "S"}, "value": {"shape": "Inner"}},
      "U": {"type": "structure", "union": true, "members": {"A": {"shape": "S"}, "B": {"shape": "S"}}},
      "S": {"type": "string"}, "I": {"type": "integer"}}})");
  const Json params = Json::parse(R"({
    "input": {"N": "7"},
    "Rows": [{"Need": "ok"}, null, {"Need": 1, "Extra": true}],
    "Tags": {"t1": {"Need": "x", "N": 1.5}, "t2": null},
    "One": {"A": "a", "B": "b"},
    "Bogus": 1})");
  std::string text;
  try {
    aws::serialize_request(*model, "Op", params);
  } catch (const std::invalid_argument& e) {
    text = e.what();
  }
  // A member named "input" is spelt as the input itself ("in input", "N").
  EXPECT_EQ(text,
            R"(Parameter validation failed for Op: )"
            R"(Unknown parameter in input: "Bogus", must be one of: Top, input, Rows, Tags, One; )"
            R"(Missing required parameter in input: "Top"; )"
            R"(Missing required parameter in input: "Need"; )"
            R"(Invalid type for parameter N, value: "7", type: string, valid types: integer; )"
            R"(Invalid type for parameter Rows[1], value: null, type: null, valid types: structure; )"
            R"(Unknown parameter in Rows[2]: "Extra", must be one of: Need, N; )"
            R"(Invalid type for parameter Rows[2].Need, value: 1, type: integer, valid types: string; )"
            R"(Invalid type for parameter Tags.t1.N, value: 1.5, type: number, valid types: integer; )"
            R"(Invalid type for parameter Tags.t2, value: null, type: null, valid types: structure; )"
            R"(Invalid number of parameters set for tagged union structure One. Can only set one of the following keys: A, B)");
}

TEST(ProtocolRequests, TimestampParamsTakeTextOrEpochSeconds) {
  auto body = [](const Json& start) {
    return aws::serialize_request("cloudwatch", "GetMetricStatistics",
                                  {{"Namespace", "AWS/EC2"},
                                   {"MetricName", "CPUUtilization"},
                                   {"StartTime", start},
                                   {"EndTime", "2024-05-15T00:00:00Z"},
                                   {"Period", 3600}})
        .body;
  };
  const std::string expected = "StartTime=2024-05-01T00%3A00%3A00Z";
  EXPECT_NE(body("2024-05-01T00:00:00Z").find(expected), std::string::npos);
  EXPECT_NE(body("2024-05-01T02:00:00+02:00").find(expected), std::string::npos);
  EXPECT_NE(body(1714521600).find(expected), std::string::npos);
  EXPECT_NE(body("2024-05-01T00:00:00.25Z").find("StartTime=2024-05-01T00%3A00%3A00.250000Z"), std::string::npos);
}

TEST(ProtocolRequests, IdempotencyTokensAreFilledWhenLeftOut) {
  const Json params = {{"QueryString", "SELECT 1"}};
  const Json a = Json::parse(aws::serialize_request("athena", "StartQueryExecution", params).body);
  const Json b = Json::parse(aws::serialize_request("athena", "StartQueryExecution", params).body);
  ASSERT_TRUE(a.contains("ClientRequestToken"));
  EXPECT_EQ(a["ClientRequestToken"].get<std::string>().size(), 36u);
  EXPECT_NE(a["ClientRequestToken"], b["ClientRequestToken"]);
  const Json given = Json::parse(
      aws::serialize_request("athena", "StartQueryExecution", {{"QueryString", "q"}, {"ClientRequestToken", "t-1"}}).body);
  EXPECT_EQ(given["ClientRequestToken"], "t-1");
}

// --------------------------------------------------------------- replies

TEST(ProtocolReplies, BucketLocationIsTheRootElement) {
  const char* ns = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  Json r = aws::parse_response(
      "s3", "GetBucketLocation",
      reply(200, std::string(ns) + R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-west-1</LocationConstraint>)"));
  EXPECT_EQ(r["LocationConstraint"], "eu-west-1");
  r = aws::parse_response("s3", "GetBucketLocation",
                          reply(200, std::string(ns) + R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)"));
  ASSERT_TRUE(r.contains("LocationConstraint"));
  EXPECT_TRUE(r["LocationConstraint"].is_null());
}

TEST(ProtocolReplies, PayloadsAndHeaders) {
  Json r = aws::parse_response("s3", "GetObject",
                               reply(200, "{\"scan\": true}",
                                     {{"content-length", "14"},
                                      {"content-type", "application/json"},
                                      {"last-modified", "Wed, 15 May 2024 01:00:03 GMT"},
                                      {"x-amz-meta-tenant", "default"},
                                      {"x-amz-request-id", "RID"}}));
  EXPECT_EQ(r["Body"], "{\"scan\": true}");
  EXPECT_EQ(r["ContentLength"], 14);
  EXPECT_EQ(r["LastModified"], "2024-05-15T01:00:03+00:00");
  EXPECT_EQ(r["Metadata"], (Json{{"tenant", "default"}}));
  EXPECT_EQ(r["ResponseMetadata"], (Json{{"RequestId", "RID"}, {"HTTPStatusCode", 200}}));

  // An empty object is still an (empty) body.
  r = aws::parse_response("s3", "GetObject", reply(200, ""));
  EXPECT_EQ(r["Body"], "");

  // Expires is whatever the uploader set; an unreadable one does not fail the call.
  r = aws::parse_response("s3", "HeadObject", reply(200, "", {{"expires", "never"}, {"content-length", "3"}}));
  EXPECT_FALSE(r.contains("Expires"));
  EXPECT_EQ(r["ContentLength"], 3);
}

TEST(ProtocolReplies, ErrorsCarryCodeMessageStatusAndRequestId) {
  struct Row {
    const char* service;
    const char* op;
    int status;
    const char* body;
    std::map<std::string, std::string> headers;
    const char* code;
    const char* message;
    const char* request_id;
  };
  const Row rows[] = {
      {"sts", "GetCallerIdentity", 403,
       "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message></Error>"
       "<RequestId>r1</RequestId></ErrorResponse>",
       {}, "AccessDenied", "no", "r1"},
      {"ec2", "DescribeVolumes", 400,
       "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>slow down</Message></Error></Errors>"
       "<RequestID>r2</RequestID></Response>",
       {}, "RequestLimitExceeded", "slow down", "r2"},
      {"logs", "DescribeLogGroups", 400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})",
       {{"x-amzn-requestid", "r3"}}, "ThrottlingException", "Rate exceeded", "r3"},
      {"lambda", "ListFunctions", 429, R"({"message":"Rate exceeded"})",
       {{"x-amzn-errortype", "TooManyRequestsException:http://internal.amazon.com/coral/"}},
       "TooManyRequestsException", "Rate exceeded", ""},
      {"s3", "GetBucketTagging", 404,
       "<Error><Code>NoSuchTagSet</Code><Message>The TagSet does not exist</Message><RequestId>r4</RequestId></Error>",
       {}, "NoSuchTagSet", "The TagSet does not exist", "r4"},
      {"s3", "HeadObject", 404, "", {{"x-amz-request-id", "r5"}}, "404", "Not Found", "r5"},
      {"s3", "HeadObject", 301, "", {}, "301", "Moved Permanently", ""},
      {"s3", "HeadObject", 403, "", {}, "403", "Forbidden", ""},
      // Unreadable error bodies still say what the status says.
      {"dynamodb", "ListTables", 503, "<html><body>Service Unavailable</body></html>", {}, "503",
       "Service Unavailable", ""},
      {"ec2", "DescribeVolumes", 500, "<Response><Errors><Err", {}, "500", "Internal Server Error", ""},
      {"ecs", "ListClusters", 502, "{\"__type\": ", {}, "502", "Bad Gateway", ""},
  };
  for (const auto& r : rows) {
    try {
      aws::parse_response(r.service, r.op, reply(r.status, r.body, r.headers));
      ADD_FAILURE() << r.service << " " << r.op << " " << r.status << ": no error";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), r.code) << r.body;
      EXPECT_EQ(e.message(), r.message) << r.body;
      EXPECT_EQ(e.http_status(), r.status) << r.body;
      EXPECT_EQ(e.request_id(), r.request_id) << r.body;
      EXPECT_EQ(e.operation(), r.op);
    }
  }
}

// A successful status with a body that is not the operation's reply is a
// MalformedResponse error (retried like a 5xx), never an empty result.
struct MalformedRow {
  const char* service;
  const char* op;
  std::string body;
  const char* detail;  // a part of the message
  std::map<std::string, std::string> headers = {};
};

void expect_malformed(const std::vector<MalformedRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.service) + " " + r.op + ": " + r.body);
    try {
      const Json out = aws::parse_response(r.service, r.op, reply(200, r.body, r.headers));
      ADD_FAILURE() << "parsed as " << out.dump();
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "MalformedResponse");
      EXPECT_EQ(e.http_status(), 200);
      EXPECT_EQ(e.operation(), r.op);
      EXPECT_NE(e.message().find(std::string("The ") + r.service + " " + r.op + " reply could not be parsed: "),
                std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find(r.detail), std::string::npos) << e.message();
    }
  }
}

const std::string kHtmlPage = "<!DOCTYPE html>\n<html><head><title>Proxy</title></head><body>Sign in</body></html>";

TEST(ProtocolReplies, MalformedQueryReplies) {
  const std::string open = "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Label>";
  const std::string close = "</Label></GetMetricStatisticsResult></GetMetricStatisticsResponse>";
  expect_malformed({
      {"cloudwatch", "GetMetricStatistics", "", "the body is empty"},
      {"cloudwatch", "GetMetricStatistics", " \r\n", "the body is empty"},
      {"sts", "GetCallerIdentity", "", "the body is empty"},
      {"cloudwatch", "GetMetricStatistics", kHtmlPage, "HTML page"},
      {"cloudwatch", "GetMetricStatistics", "<p>Service down</p>", "HTML page", {{"content-type", "text/html"}}},
      {"cloudwatch", "GetMetricStatistics", "not xml at all", "XML"},
      {"cloudwatch", "GetMetricStatistics", "<ListMetricsResponse><ListMetricsResult/></ListMetricsResponse>",
       "the root element is <ListMetricsResponse>, not <GetMetricStatisticsResponse>"},
      {"sts", "GetCallerIdentity", "<ErrorResponse><Error><Code>Throttling</Code></Error></ErrorResponse>",
       "the root element is <ErrorResponse>"},
      {"cloudwatch", "GetMetricStatistics",
       "<GetMetricStatisticsResponse><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
       "</GetMetricStatisticsResponse>",
       "no <GetMetricStatisticsResult> element"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu&#0;" + close, "&#0; refers to a character XML 1.0"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu&#x1F;" + close, "&#x1F; refers to a character"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu&#xFFFE;" + close, "&#xFFFE; refers to a character"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu&#xD800;" + close, "&#xD800; refers to a character"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu&#;" + close, "the character reference &#;"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu\x01" + close, "character U+0001"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu\xEF\xBF\xBF" + close, "character U+FFFF"},
      {"cloudwatch", "GetMetricStatistics", open + "a&nbsp;b" + close, "the undefined entity &nbsp;"},
      {"cloudwatch", "GetMetricStatistics", open + "R&D" + close, "a bare '&'"},
      {"cloudwatch", "GetMetricStatistics", open + "caf\xC3\x28" + close, "invalid UTF-8 at offset"},
      {"cloudwatch", "GetMetricStatistics", open + "\xC0\xAF" + close, "invalid UTF-8"},       // overlong '/'
      {"cloudwatch", "GetMetricStatistics", open + "\xED\xA0\x80" + close, "invalid UTF-8"},   // a surrogate
      {"cloudwatch", "GetMetricStatistics", open + "\xF4\x90\x80\x80" + close, "invalid UTF-8"},  // past U+10FFFF
      {"cloudwatch", "GetMetricStatistics", open + "cpu\xE2\x82" + close, "invalid UTF-8"},    // cut short
      {"cloudwatch", "GetMetricStatistics", open + "<![CDATA[cpu" + close, "unclosed CDATA section"},
      {"cloudwatch", "GetMetricStatistics",
       "<!DOCTYPE x [<!ENTITY e \"cpu\">]><GetMetricStatisticsResponse/>", "document type declaration"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu" + close + "<GetMetricStatisticsResponse/>",
       "a second root element"},
      {"cloudwatch", "GetMetricStatistics", open + "cpu" + close + "trailing", "text outside the root element"},
  });
}

TEST(ProtocolReplies, MalformedEc2Replies) {
  expect_malformed({
      {"ec2", "DescribeVolumes", "", "the body is empty"},
      {"ec2", "DescribeVolumes", kHtmlPage, "HTML page"},
      {"ec2", "DescribeVolumes", "<DescribeSnapshotsResponse><snapshotSet/></DescribeSnapshotsResponse>",
       "the root element is <DescribeSnapshotsResponse>, not <DescribeVolumesResponse>"},
      {"ec2", "DescribeVolumes",
       "<Response><Errors><Error><Code>InternalError</Code></Error></Errors></Response>",
       "the root element is <Response>"},
      {"ec2", "DescribeVolumes",
       "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volumeId><size>80", "invalid XML"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><volumeId>vol&#0;1</volumeId></item>"
                                 "</volumeSet></DescribeVolumesResponse>", "&#0;"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><volumeId>vol\xFF</volumeId></item>"
                                 "</volumeSet></DescribeVolumesResponse>", "invalid UTF-8"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><size>eighty</size></item></volumeSet>"
                                 "</DescribeVolumesResponse>", "is not an integer"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><encrypted>maybe</encrypted></item>"
                                 "</volumeSet></DescribeVolumesResponse>", "is not a boolean"},
      {"ec2", "DescribeVolumes", "<DescribeVolumesResponse><volumeSet><item><createTime>soon</createTime></item>"
                                 "</volumeSet></DescribeVolumesResponse>", "is not a timestamp"},
  });
}

TEST(ProtocolReplies, MalformedJsonReplies) {
  expect_malformed({
      {"dynamodb", "ListTables", "", "the body is empty"},
      {"dynamodb", "ListTables", kHtmlPage, "HTML page"},
      {"dynamodb", "ListTables", "{}", "HTML page", {{"content-type", "text/html; charset=utf-8"}}},
      {"dynamodb", "ListTables", R"({"TableNames": ["a", "b")", "invalid JSON"},
      {"dynamodb", "DescribeTable", R"({"Table": {"TableSizeBytes": 1e400}})", "invalid JSON"},
      {"dynamodb", "ListTables", "[]", "the body is a JSON array, not an object"},
      {"dynamodb", "ListTables", "null", "the body is a JSON null, not an object"},
      {"dynamodb", "ListTables", "\"TableNames\"", "not an object"},
      {"dynamodb", "ListTables", "{\"TableNames\": [\"caf\xC3\x28\"]}", "invalid UTF-8 at offset 20"},
      {"dynamodb", "ListTables", "{\"TableNames\": [\"\xED\xA0\x80\"]}", "invalid UTF-8"},
      {"dynamodb", "ListTables", R"({"TableNames": "a"})", "expected a list"},
      {"dynamodb", "DescribeTable", R"({"Table": {"ItemCount": "many"}})", "is not an integer"},
      {"dynamodb", "DescribeTable", R"({"Table": {"CreationDateTime": true}})", "is not a timestamp"},
      {"dynamodb", "DescribeTable", R"(["Table"])", "not an object"},
      {"logs", "DescribeLogGroups", "", "the body is empty"},
  });
}

TEST(ProtocolReplies, MalformedRestJsonReplies) {
  expect_malformed({
      {"lambda", "ListFunctions", "", "the body is empty"},
      {"lambda", "ListFunctions", kHtmlPage, "HTML page"},
      {"lambda", "ListFunctions", "[1, 2]", "the body is a JSON array, not an object"},
      {"lambda", "ListFunctions", "{\"Functions\": [{\"FunctionName\": \"f\xFF\"}]}", "invalid UTF-8"},
      {"lambda", "ListFunctions", R"({"Functions": [{"MemorySize": 1.5}]})", "is not an integer"},
  });
}

TEST(ProtocolReplies, MalformedRestXmlReplies) {
  expect_malformed({
      {"s3", "ListObjectsV2", "", "the body is empty"},
      {"s3", "GetBucketTagging", kHtmlPage, "HTML page"},
      {"s3", "ListObjectsV2", "<HTML><BODY>Access through the proxy</BODY></HTML>", "HTML page"},
      {"s3", "ListObjectsV2", "<Error><Code>InternalError</Code><Message>try again</Message></Error>",
       "an error document (InternalError)"},
      {"s3", "ListObjectsV2", "<ListBucketResult><KeyCount>1</KeyCount><Contents><Key>k</Key>", "invalid XML"},
      {"s3", "ListObjectsV2", "<ListBucketResult><Name>b&#0;</Name></ListBucketResult>", "&#0;"},
      {"s3", "ListObjectsV2", "<ListBucketResult><Name>b\xC3</Name></ListBucketResult>", "invalid UTF-8"},
  });
}

// What may legitimately be empty or unusual still reads.
TEST(ProtocolReplies, EmptyBodiesWhereTheReplyHasNoBodyMembers) {
  // Header members only, a 204, an empty object.
  EXPECT_EQ(aws::parse_response("s3", "HeadObject", reply(200, "", {{"content-length", "3"}}))["ContentLength"], 3);
  EXPECT_TRUE(aws::parse_response("s3", "DeleteObject", reply(204, "")).contains("ResponseMetadata"));
  EXPECT_EQ(aws::parse_response("s3", "GetObject", reply(200, ""))["Body"], "");
  // An object's bytes are the object's, whatever they look like.
  EXPECT_EQ(aws::parse_response("s3", "GetObject", reply(200, kHtmlPage))["Body"], kHtmlPage);

  const auto model = aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "json", "apiVersion": "2020-01-01", "jsonVersion": "1.1", "targetPrefix": "T"},
    "operations": {"Empty": {"name": "Empty", "http": {"method": "POST", "requestUri": "/"},
                             "output": {"shape": "EmptyOut"}},
                   "Nothing": {"name": "Nothing", "http": {"method": "POST", "requestUri": "/"}}},
    "shapes": {"EmptyOut": {"type": "structure", "members": {}}}})");
  EXPECT_EQ(aws::parse_response(*model, "Empty", reply(200, "")),
            (Json{{"ResponseMetadata", {{"HTTPStatusCode", 200}}}}));
  EXPECT_EQ(aws::parse_response(*model, "Nothing", reply(200, "")),
            (Json{{"ResponseMetadata", {{"HTTPStatusCode", 200}}}}));
  EXPECT_THROW(aws::parse_response(*model, "Nothing", reply(200, "[]")), aws::ServiceError);
  EXPECT_THROW(aws::parse_response(*model, "Empty", reply(200, kHtmlPage)), aws::ServiceError);
}

TEST(ProtocolReplies, WellFormedXmlIsReadWhateverItsForm) {
  // A byte order mark, an XML declaration, comments and processing
  // instructions, references, and CDATA (whose '&' is literal).
  const std::string body =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a & b -->\n"
      "<GetMetricStatisticsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">"
      "<GetMetricStatisticsResult><?pi & ?><Label>caf\xC3\xA9 &amp; &#x1F600;&#65;&#0000066; <![CDATA[&#0; & <x>]]>"
      "</Label></GetMetricStatisticsResult></GetMetricStatisticsResponse>\n";
  const Json r = aws::parse_response("cloudwatch", "GetMetricStatistics", reply(200, body));
  EXPECT_EQ(r["Label"], "caf\xC3\xA9 & \xF0\x9F\x98\x80" "AB &#0; & <x>");
}

// The well-formedness check reads most of a body in blocks: what it must
// see is seen wherever it stands, and an error names the exact offset.
TEST(ProtocolReplies, XmlIsCheckedAtEveryOffset) {
  const std::string open = "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Label>";
  const std::string close = "</Label></GetMetricStatisticsResult></GetMetricStatisticsResponse>";
  struct Row {
    const char* insert;
    const char* label;  // the text read; nullptr: refused
    const char* error;  // with "{at}" for the offset of the insert
  };
  const Row rows[] = {
      {"<![CDATA[x&<y]]>", "x&<y", ""},
      {"<!-- c & d -->", "", ""},
      {"<?pi & ?>", "", ""},
      {"&amp;&#65;", "&A", ""},
      {"!?<x/>", "!?", ""},
      {"\x7F\xC3\xA9", "\x7F\xC3\xA9", ""},
      {"\t\r\n", "\t\n", ""},
      {"<!DOCTYPE x>", nullptr, "a document type declaration"},
      {"&nbsp;", nullptr, "the undefined entity &nbsp; at offset {at}"},
      {"&", nullptr, "a bare '&' at offset {at}"},
      {"&#0;", nullptr, "&#0; refers to a character XML 1.0 does not allow at offset {at}"},
      {"\x01", nullptr, "character U+0001 at offset {at}"},
      {"\xFF", nullptr, "invalid UTF-8 at offset {at}"},
      {"\xEF\xBF\xBF", nullptr, "character U+FFFF at offset {at}"},
      {"<![CDATA[x", nullptr, "unclosed CDATA section"},
  };
  for (const auto& r : rows) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string before(pad, 'a'), after(40 - pad, 'b');
      SCOPED_TRACE(std::string(r.insert) + " after " + std::to_string(pad) + " bytes");
      const std::string body = open + before + r.insert + after + close;
      try {
        const Json out = aws::parse_response("cloudwatch", "GetMetricStatistics", reply(200, body));
        ASSERT_NE(r.label, nullptr) << out.dump();
        EXPECT_EQ(out["Label"], before + r.label + after);
      } catch (const aws::ServiceError& e) {
        ASSERT_EQ(r.label, nullptr) << e.message();
        std::string want = r.error;
        if (const auto at = want.find("{at}"); at != std::string::npos)
          want.replace(at, 4, std::to_string(open.size() + pad));
        EXPECT_NE(e.message().find(want), std::string::npos) << e.message() << " (wanted " << want << ")";
      }
    }
  }
}

// Scalar texts as the SDK for Python reads them (and refuses them).
TEST(ProtocolReplies, ScalarTexts) {
  const auto model = aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "ec2", "apiVersion": "2020-01-01"},
    "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"}, "output": {"shape": "Out"}}},
    "shapes": {
      "Out": {"type": "structure", "members": {"I": {"shape": "I"}, "D": {"shape": "D"}, "B": {"shape": "B"},
                                               "T": {"shape": "T"}, "Blob": {"shape": "Blob"}, "S": {"shape": "S"}}},
      "I": {"type": "long"}, "D": {"type": "double"}, "B": {"type": "boolean"}, "T": {"type": "timestamp"},
      "Blob": {"type": "blob"}, "S": {"type": "string"}}})");
  struct Row {
    const char* member;
    const char* element;  // the member's element, as sent
    Json want;            // null: refused
  };
  const Row rows[] = {
      {"I", "<I>5</I>", 5},
      {"I", "<I> 5\n</I>", 5},
      {"I", "<I>+5</I>", 5},
      {"I", "<I>-0</I>", 0},
      {"I", "<I>007</I>", 7},
      {"I", "<I>9223372036854775807</I>", INT64_MAX},
      {"I", "<I>-9223372036854775808</I>", INT64_MIN},
      {"I", "<I>9223372036854775808</I>", nullptr},
      {"I", "<I>5.0</I>", nullptr},
      {"I", "<I>1e3</I>", nullptr},
      {"I", "<I>0x10</I>", nullptr},
      {"I", "<I>5 5</I>", nullptr},
      {"I", "<I>-</I>", nullptr},
      {"I", "<I></I>", nullptr},
      {"I", "<I/>", nullptr},
      {"D", "<D>1.5</D>", 1.5},
      {"D", "<D>+1.5</D>", 1.5},
      {"D", "<D> .5 </D>", 0.5},
      {"D", "<D>5.</D>", 5.0},
      {"D", "<D>-2.5e-3</D>", -2.5e-3},
      {"D", "<D>0.1</D>", 0.1},
      {"D", "<D>1.7976931348623157e308</D>", 1.7976931348623157e308},
      {"D", "<D>4e-320</D>", 4e-320},
      {"D", "<D>1e-400</D>", 0.0},
      {"D", "<D>0x1p3</D>", 8.0},
      {"D", "<D>NaN</D>", "NaN"},
      {"D", "<D> -Infinity </D>", "-Infinity"},
      {"D", "<D>1e400</D>", nullptr},
      {"D", "<D>inf</D>", nullptr},
      {"D", "<D>nan</D>", nullptr},
      {"D", "<D>1e</D>", nullptr},
      {"D", "<D>1,5</D>", nullptr},
      {"D", "<D/>", nullptr},
      {"B", "<B>true</B>", true},
      {"B", "<B>\r\n false </B>", false},
      {"B", "<B>True</B>", nullptr},
      {"B", "<B>1</B>", nullptr},
      {"T", "<T> 2014-04-29T18:30:38.5Z\n</T>", "2014-04-29T18:30:38.500000+00:00"},
      {"T", "<T>2014<!-- c -->-04-29</T>", "2014-04-29T00:00:00+00:00"},
      {"T", "<T/>", nullptr},
      {"Blob", "<Blob>YmluYXJ5</Blob>", "YmluYXJ5"},
      {"Blob", "<Blob>Zm9v<![CDATA[Yg==]]></Blob>", "Zm9vYg=="},
      {"Blob", "<Blob>!!</Blob>", nullptr},
      {"S", "<S>a &amp; b</S>", "a & b"},
      {"S", "<S> <![CDATA[<x>]]> </S>", " <x> "},
      {"S", "<S>a<!-- c -->b<?pi?>c</S>", "abc"},
      {"S", "<S>one<x>two</x>three</S>", "onethree"},
      {"S", "<S><x>two</x>three</S>", "three"},
      {"S", "<S>one<x/><![CDATA[two]]><y/>three</S>", "onetwothree"},
      {"S", "<S><![CDATA[one]]>two<![CDATA[]]><![CDATA[three]]></S>", "onetwothree"},
      {"S", "<S><![CDATA[]]></S>", ""},
      {"S", "<S> \t </S>", " \t "},
      {"S", "<S> <x/> </S>", "  "},
      {"S", "<S>\r\n<!-- c --> </S>", "\n "},
      {"S", "<S>a long text of more than fifteen bytes</S>", "a long text of more than fifteen bytes"},
      {"S", "<S></S>", ""},
      {"S", "<S/>", ""},
  };
  // Of two unreadable members the model's first is named, wherever it stands.
  for (const char* body : {"<OpResponse><B>yes</B><I>x</I></OpResponse>", "<OpResponse><I>x</I><B>yes</B></OpResponse>"}) {
    try {
      aws::parse_response(*model, "Op", reply(200, body));
      ADD_FAILURE() << body << ": parsed";
    } catch (const aws::ServiceError& e) {
      EXPECT_NE(e.message().find(": Op.I: \"x\" is not an integer"), std::string::npos) << e.message();
    }
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.element);
    const std::string body = std::string("<OpResponse>") + r.element + "</OpResponse>";
    try {
      const Json out = aws::parse_response(*model, "Op", reply(200, body));
      ASSERT_FALSE(r.want.is_null()) << out.dump();
      EXPECT_EQ(out[r.member], r.want);
      EXPECT_EQ(out[r.member].type(), r.want.type());
    } catch (const aws::ServiceError& e) {
      EXPECT_TRUE(r.want.is_null()) << e.message();
      EXPECT_NE(e.message().find(std::string("Op.") + r.member + ": "), std::string::npos) << e.message();
    }
  }
}

// A rest-xml model whose reply mixes what the XML reader must keep apart:
// flattened list items interleaved with other members (in document order),
// a prefixed element name, a repeated plain member (the first counts), a
// flattened list repeating the structure member's name, a map, an attribute.
std::unique_ptr<aws::ServiceModel> xml_mix_model() {
  return aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "rest-xml", "apiVersion": "2020-01-01"},
    "operations": {"Op": {"name": "Op", "http": {"method": "GET", "requestUri": "/"}, "output": {"shape": "Out"}}},
    "shapes": {
      "Out": {"type": "structure", "members": {
        "Entries": {"shape": "EntryList", "flattened": true, "locationName": "Entry"},
        "Names": {"shape": "NameList", "flattened": true},
        "Title": {"shape": "S"},
        "Counts": {"shape": "CountMap"},
        "Version": {"shape": "S", "xmlAttribute": true, "locationName": "version"}}},
      "EntryList": {"type": "list", "member": {"shape": "Entry"}},
      "Entry": {"type": "structure", "members": {"Key": {"shape": "S"}, "Size": {"shape": "L"}}},
      "NameList": {"type": "list", "member": {"shape": "S", "locationName": "Name"}},
      "CountMap": {"type": "map", "key": {"shape": "S"}, "value": {"shape": "L"}},
      "S": {"type": "string"}, "L": {"type": "long"}}})");
}

TEST(ProtocolReplies, XmlMembersAreFoundWhereverTheyStand) {
  const auto model = xml_mix_model();
  const Json r = aws::parse_response(*model, "Op", reply(200, R"(<OpResult version="7" xmlns:x="urn:x">
      <Entry><Key>a</Key><Size>1</Size></Entry>
      <Title>first</Title>
      <x:Entry><Key>b</Key><Size>2</Size></x:Entry>
      <Title>second</Title>
      <Names>n1</Names><Unknown/><Names>n2</Names>
      <Entry><Size>3</Size><Key>c</Key></Entry>
      <Counts><entry><key>apples</key><value>4</value></entry><entry><key>pears</key><value>5</value></entry></Counts>
    </OpResult>)"));
  EXPECT_EQ(r["Entries"], (Json::array({{{"Key", "a"}, {"Size", 1}}, {{"Key", "b"}, {"Size", 2}},
                                        {{"Key", "c"}, {"Size", 3}}})));
  EXPECT_EQ(r["Title"], "first");
  EXPECT_EQ(r["Names"], (Json::array({"n1", "n2"})));
  EXPECT_EQ(r["Counts"], (Json{{"apples", 4}, {"pears", 5}}));
  EXPECT_EQ(r["Version"], "7");
}

TEST(ProtocolReplies, XmlMembersNamedTwiceOrNotAtAll) {
  const auto model = xml_mix_model();
  struct Row {
    const char* inner;
    Json want;  // the reply without its ResponseMetadata
  };
  const Row rows[] = {
      // A flattened list's own item name wins over the structure member's.
      {"<Names>outer</Names><Name>n1</Name><Name>n2</Name>", {{"Names", {"n1", "n2"}}}},
      {"<Names>o1</Names><Names>o2</Names>", {{"Names", {"o1", "o2"}}}},
      // A repeated map key: the last entry counts; an entry without a value is left out.
      {"<Counts><entry><key>a</key><value>1</value></entry><entry><key>a</key><value>2</value></entry>"
       "<entry><key>b</key></entry></Counts>",
       {{"Counts", {{"a", 2}}}}},
      // Empty elements are empty values; a prefixed name is the same member.
      {"<Counts/><Entry/>", {{"Counts", Json::object()}, {"Entries", {Json::object()}}}},
      {"<x:Title xmlns:x=\"urn:x\">p</x:Title><Title>q</Title>", {{"Title", "p"}}},
      {"<Unknown><Title>t</Title></Unknown>", Json::object()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.inner);
    Json out = aws::parse_response(*model, "Op", reply(200, std::string("<OpResult>") + r.inner + "</OpResult>"));
    out.erase("ResponseMetadata");
    EXPECT_EQ(out, r.want);
  }
}

TEST(ProtocolReplies, LargeFlattenedListsOfLargeStructures) {
  // Each item has many children, so that reading one item moves the
  // reader's shared buffer while the list around it is being read; on a
  // fresh thread, whose buffer starts empty.
  std::string body = "<OpResult>";
  const int items = 40;
  for (int i = 0; i < items; ++i) {
    body += "<Entry>";
    for (int k = 0; k < 20 * (i + 1); ++k) body += "<Padding/>";
    body += "<Key>k" + std::to_string(i) + "</Key><Size>" + std::to_string(i) + "</Size></Entry><Title>t</Title>";
  }
  body += "</OpResult>";
  const auto model = xml_mix_model();
  Json r;
  std::thread([&] { r = aws::parse_response(*model, "Op", reply(200, body)); }).join();
  ASSERT_EQ(r["Entries"].size(), static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) {
    EXPECT_EQ(r["Entries"][i]["Key"], "k" + std::to_string(i));
    EXPECT_EQ(r["Entries"][i]["Size"], i);
  }
}

// A refused value is named by its place in the reply, list items as "[]".
TEST(ProtocolReplies, MalformedValuesAreNamedByTheirPath) {
  struct Row {
    const char* service;
    const char* op;
    const char* body;
    const char* message;
  };
  const Row rows[] = {
      {"ec2", "DescribeVolumes",
       "<DescribeVolumesResponse><volumeSet><item><size>eighty</size></item></volumeSet></DescribeVolumesResponse>",
       "DescribeVolumes.Volumes[].Size: \"eighty\" is not an integer"},
      {"ec2", "DescribeInstances",
       "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><blockDeviceMapping><item><ebs>"
       "<attachTime>soon</attachTime></ebs></item></blockDeviceMapping></item></instancesSet></item>"
       "</reservationSet></DescribeInstancesResponse>",
       "DescribeInstances.Reservations[].Instances[].BlockDeviceMappings[].Ebs.AttachTime: \"soon\" is not a timestamp"},
      {"dynamodb", "DescribeTable", R"({"Table": {"ItemCount": "many"}})",
       "DescribeTable.Table.ItemCount: \"many\" is not an integer"},
      {"lambda", "ListFunctions", R"({"Functions": [{"FunctionName": "f"}, {"MemorySize": 1.5}]})",
       "ListFunctions.Functions[].MemorySize: 1.5 is not an integer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    try {
      aws::parse_response(r.service, r.op, reply(200, r.body));
      ADD_FAILURE() << "parsed";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.message(), std::string("The ") + r.service + " " + r.op + " reply could not be parsed: " + r.message);
    }
  }
  const auto model = xml_mix_model();
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"<OpResult><Counts><entry><key>apples</key><value>many</value></entry></Counts></OpResult>",
            "Op.Counts.apples: \"many\" is not an integer"},
           {"<OpResult><Entry><Size>1</Size></Entry><Entry><Size>x</Size></Entry></OpResult>",
            "Op.Entries[].Size: \"x\" is not an integer"},
           {"<OpResult><Counts><entry><value>1</value></entry></Counts></OpResult>",
            "Op.Counts: map entry without <key>"}}) {
    try {
      aws::parse_response(*model, "Op", reply(200, body));
      ADD_FAILURE() << body << ": parsed";
    } catch (const aws::Error& e) {
      EXPECT_NE(std::string(e.what()).find(": " + message), std::string::npos) << e.what();
    }
  }
}

// A value refused deep in a recursive structure is named by its path, and
// found in time linear in the reply, whatever the order of the members.
TEST(ProtocolReplies, DeepFailuresAreNamedOnce) {
  const auto model = aws::ServiceModel::from_text(R"({
    "metadata": {"protocol": "ec2", "apiVersion": "2020-01-01"},
    "operations": {"Op": {"name": "Op", "http": {"method": "POST", "requestUri": "/"}, "output": {"shape": "Out"}}},
    "shapes": {
      "Out": {"type": "structure", "members": {"Root": {"shape": "Node"}}},
      "Node": {"type": "structure", "members": {"Value": {"shape": "I"}, "Child": {"shape": "Node"},
                                                "Other": {"shape": "I"}}},
      "I": {"type": "integer"}}})");
  const int depth = 200;
  std::string body = "<OpResponse><Root>", path = "Op.Root";
  for (int i = 0; i < depth; ++i) {
    body += "<Value>1</Value><Child>";
    path += ".Child";
  }
  body += "<Other>2</Other><Value>x</Value>";
  for (int i = 0; i < depth; ++i) body += "</Child><Other>3</Other>";
  body += "</Root></OpResponse>";
  try {
    aws::parse_response(*model, "Op", reply(200, body));
    ADD_FAILURE() << "parsed";
  } catch (const aws::ServiceError& e) {
    EXPECT_NE(e.message().find(": " + path + ".Value: \"x\" is not an integer"), std::string::npos) << e.message();
  }
}

TEST(ProtocolReplies, ListsStayListsAndAbsentStaysAbsent) {
  const std::string head = R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)";
  Json r = aws::parse_response("ec2", "DescribeVolumes", reply(200, head + "<volumeSet/></DescribeVolumesResponse>"));
  EXPECT_EQ(r["Volumes"], Json::array());
  r = aws::parse_response("ec2", "DescribeVolumes", reply(200, head + "</DescribeVolumesResponse>"));
  EXPECT_FALSE(r.contains("Volumes"));
  r = aws::parse_response(
      "ec2", "DescribeVolumes",
      reply(200, head + "<volumeSet><item><volumeId>v</volumeId><attachmentSet><item><device>/dev/sdf</device>"
                        "</item></attachmentSet></item></volumeSet></DescribeVolumesResponse>"));
  EXPECT_EQ(r["Volumes"][0]["Attachments"], (Json::array({{{"Device", "/dev/sdf"}}})));
}

// ------------------------------------------------------------ wire forms

TEST(ProtocolWire, TimestampTexts) {
  struct Row {
    const char* text;
    const char* reply_form;  // nullptr: not a timestamp
  };
  const Row rows[] = {
      {"2014-04-29T18:30:38Z", "2014-04-29T18:30:38+00:00"},
      {"2014-04-29T18:30:38.123Z", "2014-04-29T18:30:38.123000+00:00"},
      {"2024-05-15T01:00:00.123456789Z", "2024-05-15T01:00:00.123456+00:00"},
      {"2019-12-16T22:48:18-01:00", "2019-12-16T23:48:18+00:00"},
      {"2019-12-17T00:48:18+0100", "2019-12-16T23:48:18+00:00"},
      {"2024-05-15T01:00:00.000+0000", "2024-05-15T01:00:00+00:00"},
      {"20150830T123600Z", "2015-08-30T12:36:00+00:00"},
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"Tue, 29 Apr 2014 18:30:38 GMT", "2014-04-29T18:30:38+00:00"},
      {"1398796238", "2014-04-29T18:30:38+00:00"},
      {"1398796238.5", "2014-04-29T18:30:38.500000+00:00"},
      {"1.3987962385e9", "2014-04-29T18:30:38.500000+00:00"},
      {"-1.5", "1969-12-31T23:59:58.500000+00:00"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
      {"Tue, 29 Foo 2014 18:30:38 GMT", nullptr},
      {"Tue, 129 Apr 2014 18:30:38 GMT", nullptr},
      {"6664444649 Apr 2014 18:30:38 GMT", nullptr},
      {"6664444649", "2181-03-09T18:37:29+00:00"},
  };
  for (const auto& r : rows) {
    auto t = aws::wire::parse_timestamp(r.text);
    if (!r.reply_form) {
      EXPECT_FALSE(t.has_value()) << r.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << r.text;
    EXPECT_EQ(aws::wire::format_reply_timestamp(*t), r.reply_form) << r.text;
  }
  const aws::wire::Timestamp t{1576540098, 0};
  EXPECT_EQ(aws::wire::format_iso8601(t), "2019-12-16T23:48:18Z");
  EXPECT_EQ(aws::wire::format_http_date(t), "Mon, 16 Dec 2019 23:48:18 GMT");
  EXPECT_EQ(aws::wire::format_epoch(t), "1576540098");
  EXPECT_EQ(aws::wire::format_epoch({1576540098, 120000}), "1576540098.12");
}

TEST(ProtocolWire, NumbersBase64AndEncoding) {
  EXPECT_EQ(*aws::wire::number_text(Json(4.1)), "4.1");
  EXPECT_EQ(*aws::wire::number_text(Json(1.0)), "1.0");
  EXPECT_EQ(*aws::wire::number_text(Json(1e-5)), "1e-05");
  EXPECT_EQ(*aws::wire::number_text(Json(1e16)), "1e+16");
  EXPECT_EQ(*aws::wire::number_text(Json(123456789012)), "123456789012");
  EXPECT_EQ(*aws::wire::number_text(Json("-Infinity")), "-Infinity");
  EXPECT_FALSE(aws::wire::number_text(Json("12")).has_value());

  EXPECT_EQ(aws::wire::base64_encode("binary-value"), "YmluYXJ5LXZhbHVl");
  EXPECT_EQ(*aws::wire::base64_decode("YmluYXJ5LXZhbHVl"), "binary-value");
  EXPECT_EQ(*aws::wire::base64_decode("Zm9v\nYg=="), "foob");
  EXPECT_FALSE(aws::wire::base64_decode("Zm9v!").has_value());
  EXPECT_FALSE(aws::wire::base64_decode("Z").has_value());

  EXPECT_EQ(aws::wire::percent_encode("a b/c~é"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(aws::wire::percent_encode("a b/c", true), "a%20b/c");
}

}  // namespace
