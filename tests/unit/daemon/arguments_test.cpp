/*
 * Runs a table of command lines through parse_arguments and compares every outcome with the
 * expected one. A row with an error text must fail with exactly that text on top; a row without
 * one must succeed and match in all listed fields, so a value leaking from one verb into another
 * also shows. A separate check after the table covers a malformed listen address, where only the
 * presence of a message matters.
 */
#include "daemon/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The cases name only the members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zv::daemon {
namespace {

using Verb = Arguments::Verb;

// Each verb takes its own options and refuses the others' with the same words.
TEST(DaemonArguments, EachVerbTakesItsOwnOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;  // empty: parses
    // From here on the initializers are the expected defaults: a row that leaves out drain still
    // demands 30 seconds, so the empty command line checks them all.
    Verb verb = Verb::kRun;
    std::string control;
    std::string config;
    long drain = 30;
    std::string socket;
    bool deep = false;
    // Tells only whether an address was given; the parsed address itself is not compared.
    bool metrics = false;
  };
  const std::vector<Case> cases = {
      {.args = {}},
      {.args = {"--config", "/etc/zv.json", "--drain", "0"}, .config = "/etc/zv.json", .drain = 0},
      {.args = {"--drain", "86400"}, .drain = 86400},
      {.args = {"--metrics-listen", "9464"}, .metrics = true},
      {.args = {"doctor", "--deep", "--config", "c.json"},
       .verb = Verb::kDoctor,
       .config = "c.json",
       .deep = true},
      {.args = {"pause"}, .verb = Verb::kControl, .control = "pause"},
      {.args = {"status", "--socket", "/run/x.sock"},
       .verb = Verb::kControl,
       .control = "status",
       .socket = "/run/x.sock"},
      {.args = {"resume", "--help"}, .verb = Verb::kHelp, .control = "resume"},
      {.args = {"--version", "--bogus"}, .verb = Verb::kVersion},
      {.args = {"--drain", "86401"}, .error = "--drain takes whole seconds from 0 to 86400"},
      {.args = {"--drain", "-1"}, .error = "--drain takes whole seconds from 0 to 86400"},
      {.args = {"--drain", "5s"}, .error = "--drain takes whole seconds from 0 to 86400"},
      {.args = {"--drain", ""}, .error = "--drain takes whole seconds from 0 to 86400"},
      {.args = {"--drain"}, .error = "unknown argument \"--drain\" (see --help)"},
      {.args = {"doctor", "--drain", "5"}, .error = "unknown argument \"--drain\" (see --help)"},
      {.args = {"pause", "--config", "c.json"},
       .error = "unknown argument \"--config\" (see --help)"},
      {.args = {"--deep"}, .error = "unknown argument \"--deep\" (see --help)"},
      {.args = {"--socket", "s"}, .error = "unknown argument \"--socket\" (see --help)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    auto parsed = parse_arguments(c.args);
    // A refused row is compared by its top message alone and then left, because a failed result
    // holds no value for the field checks below.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().top(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(parsed->verb, c.verb);
    EXPECT_EQ(parsed->control, c.control);
    EXPECT_EQ(parsed->config_file, c.config);
    EXPECT_EQ(parsed->drain_seconds, c.drain);
    EXPECT_EQ(parsed->socket, c.socket);
    EXPECT_EQ(parsed->deep, c.deep);
    EXPECT_EQ(parsed->metrics_listen.has_value(), c.metrics);
  }
  // A listen address that does not parse says why.
  auto bad = parse_arguments({"--metrics-listen", "nowhere:port"});
  // Must stop here on success, since the next line reads the error.
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().top().empty());
}

}  // namespace
}  // namespace zv::daemon
