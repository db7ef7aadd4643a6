// The quillmere command: scans an AWS account (or an organization) for
// waste, plans a dry run, and checks the local AWS set-up. The commands
// themselves live in app/commands/, one file each.
//
// Exit status: 0 complete scan; 1 the command failed (no credentials, AWS
// refused the scan, every rule run failed, an output could not be written);
// 2 usage error; 3 partial scan (some rules, accounts or reads failed; the
// results were written).

#include <CLI/CLI.hpp>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <malloc.h>

#include <cstdio>

#include "quillmere/app/commands/command.hpp"
#include "quillmere/app/console.hpp"
#include "quillmere/app/exit_status.hpp"
#include "quillmere/app/suggest.hpp"
#include "quillmere/app/version.hpp"
#include "quillmere/cli/theme.hpp"
#include "quillmere/output/explanation.hpp"
#include "quillmere/util/log.hpp"

namespace {

using namespace quillmere::app;

// Log lines go above a progress line that shows on standard error.
class AroundLiveLineSink final : public spdlog::sinks::sink {
 public:
  explicit AroundLiveLineSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override {
    quillmere::write_around_live_line(stderr, [&] {
      inner_->log(msg);
      inner_->flush();
    });
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr inner_;
};

const std::vector<std::string> kGlobalFlags = {"-v", "--verbose", "--debug", "-h", "--help", "--version"};

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
  return names;
}

// "unknown option '--regoins' for `quillmere scan`; did you mean '--regions'? ..." for
// each argument nobody took.
std::string extras_text(CLI::App& app) {
  const auto chosen = app.get_subcommands();
  const CLI::App* cmd = chosen.empty() ? nullptr : chosen.front();
  const std::string where = cmd ? "`quillmere " + cmd->get_name() + "`" : "`quillmere`";
  std::vector<std::string> options = {"--verbose", "--debug", "--help", "--version"};
  if (cmd) {
    for (const auto* opt : cmd->get_options()) {
      for (const auto& l : opt->get_lnames()) options.push_back("--" + l);
    }
  }
  std::string text;
  bool after_unknown_option = false;  // the word after it is most likely its value
  for (const auto& extra : app.remaining()) {
    if (extra.starts_with("-")) {
      const std::string name = extra.substr(0, extra.find('='));
      text += "unknown option '" + name + "' for " + where + did_you_mean(nearest_name(name, options));
      after_unknown_option = extra.find('=') == std::string::npos;
    } else if (!after_unknown_option) {
      text += "unexpected argument '" + extra + "' for " + where + ". ";
    } else {
      after_unknown_option = false;
    }
  }
  return text + "Run " + (cmd ? "`quillmere " + cmd->get_name() + " --help`" : "`quillmere --help`") +
         " for the options.";
}

}  // namespace

int main(int argc, char** argv) {
  // No fastbins: a scan builds and frees trees of many small blocks (reply
  // pages, findings), and glibc's consolidation of fastbins on each later
  // large request costs more than the fastbins save.
  mallopt(M_MXFAST, 0);
  // Keep freed heap for the next page instead of handing it back to the
  // kernel and faulting it in again; grow the heap in larger steps.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  CLI::App app{"Quillmere: a read-only cost-waste scanner for AWS accounts.\n"
               "It reads your resources, prices their waste and proposes remediations; it never changes them."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("quillmere ") + QUILLMERE_VERSION);
  // The global flags work after the command too (`quillmere scan -v`).
  app.fallthrough();
  bool verbose = false;
  bool debug = false;
  app.add_flag("-v,--verbose", verbose, "Log progress details (INFO) on standard error");
  app.add_flag("--debug", debug, "Log everything (DEBUG) on standard error");

  auto commands = make_commands();
  std::vector<std::pair<CLI::App*, Command*>> parsers;
  for (auto& c : commands) parsers.emplace_back(c->add_to(app), c.get());
  // Set after the commands are added, which would otherwise inherit it.
  app.footer("Run `quillmere <command> --help` for a command's options and exit statuses.");

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto problem = command_word_problem(args, command_names(app), kGlobalFlags)) {
    error_line(*problem);
    return EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    error_line(extras_text(app));
    return EXIT_USAGE;
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : EXIT_USAGE;
  }

  auto sink = std::make_shared<AroundLiveLineSink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  sink->set_pattern("%^%l%$ %n: %v");
  quillmere::route_aws_logs();
  quillmere::add_log_sink(sink);
  quillmere::set_log_level(debug ? spdlog::level::debug : verbose ? spdlog::level::info : spdlog::level::warn);

  quillmere::install_remediation_explanations();
  for (const auto& [parser, command] : parsers) {
    if (*parser) return command->run();
  }
  return EXIT_USAGE;
}
