// Named loggers of the AWS client layer ("aws.http", "aws.credentials", ...).
// The layer never configures sinks or levels. A host program routes these
// loggers into its own logging by installing a factory once at start-up
// (e.g. aws::set_logger_factory(&myapp::get_logger)); without one, records
// go to standard error at level info.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace aws {

using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>(const std::string& name)>;

// Replaces the factory; loggers are looked up again on the next record.
void set_logger_factory(LoggerFactory factory);

// The logger with that name, never null. Cheap enough to call per record.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace aws
