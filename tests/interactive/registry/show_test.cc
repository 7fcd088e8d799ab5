/*
 * Runs show lines through ProcessShowCommandText and ProcessShowCommandJSON and compares the
 * complete reply. The fixture fills one registry with FillFullAgent, then adds three commands that
 * throw, write to the sink or answer with their own JSON. Most lines go through both forms, which
 * shows where they differ in wording, carriage returns and error handling.
 */
#include "interactive/registry/show.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/json_writer.h"
#include "fixture.h"
#include "zell/logp.h"

namespace quorvane::registry {
namespace {

// An ordered object keeps insertion order, so the text reads status, data, message like the
// literals below. A plain json object would sort data first.
std::string Out(const ShowJSONResult& r) {
  auto j = nlohmann::ordered_json::object();
  j["status"] = StatusText(r.Status);
  j["data"] = r.Data;
  j["message"] = r.Message;
  return ToJSON(j).value();
}

class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillFullAgent(reg_);
    // The text handler throws a std::exception, whose what() can be quoted. The JSON handler
    // throws an int, which can only be reported as an unknown exception.
    reg_.RegisterCommand({{"show", "boom"},
                          [](const auto&, BroadcastSink*) -> std::string {
                            throw std::runtime_error("index out of range");
                          },
                          [](const auto&) -> JSONReply { throw 42; }});
    // The empty last function leaves this command without a JSON form, so a JSON request has to
    // wrap the text output.
    reg_.RegisterCommand({{"show", "chatty"},
                          [](const std::vector<std::string>& args, BroadcastSink* sink) {
                            sink->Push("first");
                            sink->Push("second\r");
                            return "out\r\nput " + (args.empty() ? "" : args[0]);
                          },
                          {}});
    reg_.RegisterCommand({{"show", "data"},
                          [](const auto&, BroadcastSink*) { return std::string("text"); },
                          [](const std::vector<std::string>& args) {
                            JSONReply r;
                            // The key b goes in before a, so sorted output would be noticed.
                            r.data = nlohmann::ordered_json{{"b", 1}, {"a", args.size()}};
                            if (!args.empty()) r.error = Error{"bad argument " + args[0]};
                            return r;
                          }});
  }
  Registry reg_;
};

TEST_F(ShowTest, OnlyShowLinesAreAccepted) {
  for (std::string line : {"set ptp peer monitoronly", "sho", "", "set servo pid coefficient"}) {
    EXPECT_EQ(ProcessShowCommandText(reg_, line), "error: not a show command\n") << line;
    EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, line)),
              R"({"status":"fail","data":null,"message":"not a show command"})")
        << line;
  }
  // Passes the prefix test, then names no command.
  EXPECT_EQ(ProcessShowCommandText(reg_, "showx"), "Unknown Command");
  EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, "showx")),
            R"({"status":"fail","data":null,"message":"unknown command"})");
  // Both peer and peers begin with pe, so the line stays ambiguous and the candidates are listed.
  EXPECT_EQ(ProcessShowCommandText(reg_, "show ptp pe"),
            "Possible commands:\n\n\tshow ptp peer\n\tshow ptp peers\n");
}

TEST_F(ShowTest, CollectedLinesComeFirstAndCarriageReturnsGoOnlyInTheDataForm) {
  // Each sink line gets a newline and goes ahead of the returned text, so the line ending in a
  // carriage return ends in \r\n here. The JSON form drops both carriage returns.
  EXPECT_EQ(ProcessShowCommandText(reg_, "show chatty x"), "first\nsecond\r\nout\r\nput x");
  EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, "show chatty x")),
            R"({"status":"success","data":{"format":"text","command":"show chatty",)"
            R"("output":"first\nsecond\nout\nput x"},"message":""})");
  // No sink lines: the output alone.
  EXPECT_EQ(ProcessShowCommandText(reg_, "show version"),
            "-- Quorvane version 2.4.8 running --\n\rOperating System: linux\n\r"
            "System architecture is: amd64\n\r");
}

TEST_F(ShowTest, JSONFunctionResults) {
  EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, "show data")),
            R"({"status":"success","data":{"b":1,"a":0},"message":""})");
  // An error keeps the returned data.
  EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, "show data zz")),
            R"({"status":"fail","data":{"b":1,"a":1},"message":"bad argument zz"})");
  EXPECT_EQ(ProcessShowCommandText(reg_, "show data"), "text");
}

TEST_F(ShowTest, FailuresAreCapturedAndLogged) {
  // Each of the three calls below must log its failure once, so capture starts before the first.
  // The argument "now" is absent from the message, which names only the matched command.
  zell::StartLogCapture();
  EXPECT_EQ(ProcessShowCommandText(reg_, "show boom now"),
            "error: internal error running 'show boom': index out of range\n");
  EXPECT_EQ(reg_.ProcessCmd("show boom", nullptr),
            "error: internal error running 'show boom': index out of range\n");
  EXPECT_EQ(Out(ProcessShowCommandJSON(reg_, "show boom")),
            R"({"status":"error","data":null,)"
            R"("message":"internal error running 'show boom': unknown exception"})");
  auto logs = zell::TakeCapturedLogs();
  int errors = 0;
  for (const auto& l : logs) {
    if (l.find("internal error running 'show boom'") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace quorvane::registry
