#include "aws/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace aws {

namespace {

struct Loggers {
  std::mutex mu;
  LoggerFactory factory;
  std::map<std::string, std::shared_ptr<spdlog::logger>> cache;
  spdlog::sink_ptr fallback_sink;
};

Loggers& loggers() {
  static Loggers l;
  return l;
}

}  // namespace

void set_logger_factory(LoggerFactory factory) {
  auto& l = loggers();
  std::lock_guard<std::mutex> lock(l.mu);
  l.factory = std::move(factory);
  l.cache.clear();
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& l = loggers();
  LoggerFactory factory;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = l.cache.find(name);
    if (it != l.cache.end()) return it->second;
    factory = l.factory;
  }
  // The host's factory runs without our lock: it may log or reconfigure us.
  std::shared_ptr<spdlog::logger> made;
  if (factory) made = factory(name);
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.cache.find(name);
  if (it != l.cache.end()) return it->second;
  if (!made) {
    // Not registered with spdlog's registry: a host's own logger of the
    // same name must not clash with ours.
    if (!l.fallback_sink) l.fallback_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    made = std::make_shared<spdlog::logger>(name, l.fallback_sink);
    made->set_level(spdlog::level::info);
  }
  l.cache.emplace(name, made);
  return made;
}

}  // namespace aws
