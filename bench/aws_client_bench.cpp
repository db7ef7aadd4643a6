// Per-call cost of our AWS client against the local fake endpoint: build the
// request, sign it, send it over a kept-alive connection, parse the reply;
// and the parse alone of a large DescribeInstances reply. Its twin for the
// Python SDK is botocore_bench.py; run_aws_client_bench.sh runs both.
//
//   aws_client_bench --endpoint=http://127.0.0.1:PORT --instances-body=FILE [benchmark flags]
//
// Wall time includes the fake endpoint's own time per call (the same for
// both clients); CPU time is this thread's, which is the client's overhead.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aws/errors.hpp"
#include "aws/http_session.hpp"
#include "aws/protocol.hpp"

namespace {

struct BenchConfig {
  std::string endpoint;
  std::string instances_body_path;
  std::string access_key = "AKIAQUILLMEREDEMO01";
  std::string secret_key = "demo-secret-key-not-a-real-one";
  std::string region = "us-east-1";
};

// Set when a case could not run, so that the exit status says so.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& message) {
  g_failed = true;
  state.SkipWithError(message.c_str());
}

BenchConfig& config() {
  static BenchConfig c;
  return c;
}

// One session for every call benchmark, so that calls reuse its connection
// as a scan does.
aws::HttpSession& session() {
  static std::unique_ptr<aws::HttpSession> s = [] {
    aws::SessionOptions o;
    o.region = config().region;
    o.credentials = aws::Credentials{config().access_key, config().secret_key, "", std::nullopt};
    // A local endpoint never needs a retry; one would only blur the figures.
    o.retry.max_attempts = 1;
    // Only what the session needs: never the user's own AWS files or keys.
    const std::map<std::string, std::string> env = {
        {"AWS_ENDPOINT_URL", config().endpoint},
        {"AWS_CONFIG_FILE", "/dev/null"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    o.env = [env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return std::make_unique<aws::HttpSession>(o);
  }();
  return *s;
}

void bench_call(benchmark::State& state, const std::string& service, const std::string& operation) {
  std::shared_ptr<aws::Client> client;
  try {
    client = session().client(service, config().region);
    client->call(operation);  // opens the connection; also proves the endpoint answers
  } catch (const std::exception& e) {
    fail(state, service + " " + operation + " failed: " + e.what());
    return;
  }
  for (auto _ : state) {
    aws::Json reply = client->call(operation);
    benchmark::DoNotOptimize(reply);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_instances(const aws::Json& reply) {
  std::size_t n = 0;
  for (const auto& r : reply.value("Reservations", aws::Json::array())) n += r.value("Instances", aws::Json::array()).size();
  return n;
}

void bench_parse_instances(benchmark::State& state) {
  aws::HttpResponse response;
  response.status = 200;
  response.headers = {{"content-type", "text/xml;charset=UTF-8"}};
  try {
    response.body = read_file(config().instances_body_path);
    const aws::Json parsed = aws::parse_response("ec2", "DescribeInstances", response);
    state.counters["instances"] = static_cast<double>(count_instances(parsed));
  } catch (const std::exception& e) {
    fail(state, std::string("parse failed: ") + e.what());
    return;
  }
  for (auto _ : state) {
    aws::Json parsed = aws::parse_response("ec2", "DescribeInstances", response);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.body.size()));
}

// Takes our own --name=value flags out of argv, leaving the benchmark
// library's.
bool take_flag(const char* arg, const char* name, std::string& out) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    BenchConfig& c = config();
    if (take_flag(argv[i], "--endpoint", c.endpoint) || take_flag(argv[i], "--instances-body", c.instances_body_path) ||
        take_flag(argv[i], "--region", c.region)) {
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (config().endpoint.empty() || config().instances_body_path.empty()) {
    std::cerr << "usage: " << argv[0]
              << " --endpoint=http://127.0.0.1:PORT --instances-body=FILE [--region=R] [benchmark flags]\n"
                 "Start the endpoint with tools/fake_aws/server.py, or use bench/run_aws_client_bench.sh.\n";
    return 2;
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

  struct CallCase {
    const char* service;
    const char* operation;
  };
  const CallCase calls[] = {{"sts", "GetCallerIdentity"},
                            {"elbv2", "DescribeLoadBalancers"},
                            {"dynamodb", "ListTables"},
                            {"ec2", "DescribeInstances"}};
  for (const auto& c : calls) {
    const std::string service = c.service;
    const std::string operation = c.operation;
    benchmark::RegisterBenchmark(("call/" + service + ":" + operation).c_str(),
                                 [service, operation](benchmark::State& s) { bench_call(s, service, operation); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("parse/ec2:DescribeInstances/1000", bench_parse_instances)
      ->Unit(benchmark::kMicrosecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
