// Copyright (c) the Orvex developers.

#include "resourcebroker/scripted-ruvel-manager.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <glog/logging.h>
#include <rapidjson/document.h>

namespace orvex {

namespace {

// Runs a Python program as a child process and talks to it over two pipes, one line out and one
// line back per command. The constructor forks it and takes the port from its first output line;
// Command then shares the same two streams, so calls must not overlap. The program is also given
// the path of a log in a temporary directory, which Log parses from the start on each call, and
// the destructor removes that directory once the child has ended.
std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

ScriptedRuvelManager::ScriptedRuvelManager(int port) {
  char tmpl[] = "/tmp/scripted-ruvel-XXXXXX";
  CHECK(mkdtemp(tmpl) != nullptr);
  dir_ = tmpl;
  int in_pipe[2], out_pipe[2];
  CHECK_EQ(0, pipe(in_pipe));
  CHECK_EQ(0, pipe(out_pipe));
  pid_ = fork();
  CHECK_GE(pid_, 0);
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    // A write end left open here would keep the child from seeing its input close, and the
    // destructor's waitpid would hang.
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    const std::string log = dir_ + "/log";
    const std::string port_text = std::to_string(port);
    execl("/usr/bin/python3", "python3", SCRIPTED_RUVEL_MANAGER, SCRIPTED_RUVEL_BINDINGS,
          log.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; the parent then reads end of file instead of a port line and
    // dies at its CHECK.
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_ = fdopen(in_pipe[1], "w");
  from_ = fdopen(out_pipe[0], "r");
  char line[256];
  CHECK(fgets(line, sizeof(line), from_) != nullptr) << "the scripted manager did not start";
  CHECK_EQ(1, sscanf(line, "port=%d", &port_)) << line;
}

ScriptedRuvelManager::~ScriptedRuvelManager() {
  // A stopped program would never see its input close.
  if (pid_ > 0) kill(pid_, SIGCONT);
  fclose(to_);
  int status;
  waitpid(pid_, &status, 0);
  fclose(from_);
  std::string cmd = "rm -rf " + dir_;
  CHECK_EQ(0, system(cmd.c_str()));
}

TNetworkAddress ScriptedRuvelManager::address() const {
  TNetworkAddress address;
  address.hostname = "127.0.0.1";
  address.port = port_;
  return address;
}

std::string ScriptedRuvelManager::Command(const std::string& json) {
  CHECK_GT(fprintf(to_, "%s\n", json.c_str()), 0);
  fflush(to_);
  std::string answer;
  char buf[4096];
  // An answer over 4095 characters comes in several pieces, so it is joined until one ends in a
  // newline.
  while (fgets(buf, sizeof(buf), from_) != nullptr) {
    answer += buf;
    if (!answer.empty() && answer.back() == '\n') break;
  }
  CHECK(!answer.empty()) << "the scripted manager ended at " << json;
  answer.pop_back();
  return answer;
}

void ScriptedRuvelManager::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::vector<ScriptedRuvelManager::Logged> ScriptedRuvelManager::Log() const {
  std::vector<Logged> out;
  std::ifstream in(dir_ + "/log");
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("direction")) continue;
    Logged l;
    l.direction = doc["direction"].GetString();
    l.method = doc["method"].GetString();
    l.json = doc["json"].GetString();
    l.bytes = HexDecode(doc["bytes"].GetString());
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace orvex
