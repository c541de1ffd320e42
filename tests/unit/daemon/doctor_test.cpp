#include "daemon/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "devnet/src/connect_proxy.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "tests/support/proxy_env.h"
#include "tests/support/refused_address.h"
#include "tests/support/temp_dir.h"

namespace zv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development network and a node configured for it, with a key the backend issued.
class DoctorTest : public ::testing::Test {
 public:  // the fault table's functions reach the fixture from outside
  DoctorTest() {
    key = backend.issue_key("node-doctor");
    config = {{"backendUrl", backend.base_url()},
              {"wsUrl", backend.ws_base_url()},
              {"nodeId", "node-doctor"},
              {"apiKey", key},
              {"nodeName", "Node-doctor"},
              {"capabilities", {"chat", "completion"}},
              {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}}};
  }

  void write_config(const json& c,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path()) << c.dump();
    fs::permissions(path(), mode);
  }

  [[nodiscard]] fs::path path() const { return dir.path() / "config.json"; }
  // The root of the machine whose service files doctor reads.
  [[nodiscard]] fs::path machine() const { return dir.path() / "machine"; }

  DoctorReport run(bool deep = false, std::string ca = {}) {
    DoctorOptions o;
    o.config_path = path();
    o.deep = deep;
    o.timeout = 5s;
    o.extra_ca_file = std::move(ca);
    o.env.credentials = nullptr;
    o.env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    o.credentials = &store;
    o.service_files.root = machine();
    o.graphics.sys_root = machine() / "sys";
    o.graphics.pci_ids = {machine() / "pci.ids"};
    o.service_files.user_config = dir.path() / "home/.config";
    // No card on this machine, whatever it has.
    o.run = [](const std::string&, const std::vector<std::string>&) -> Result<ProcessOutput> {
      return Error("no nvidia-smi");
    };
    return rt.block_on(run_doctor(rt, o));
  }

  // Each check's state word, by name.
  static std::map<std::string, CheckState> states(const DoctorReport& r) {
    std::map<std::string, CheckState> out;
    for (const auto& c : r.checks) out[c.name] = c.state;
    return out;
  }
  static const CheckResult& find(const DoctorReport& r, const std::string& name) {
    for (const auto& c : r.checks) {
      if (c.name == name) return c;
    }
    static const CheckResult none{"(none)", CheckState::kSkipped, "", ""};
    ADD_FAILURE() << "no check " << name;
    return none;
  }

  testing::TempDir dir{"zv-doctor"};
  Runtime rt;
  devnet::FakeBackend backend{rt.executor()};
  devnet::FakeEngine engine{rt.executor()};
  MemoryCredentialStore store;
  std::string key;
  json config;
};

// A secret is hidden before the detail is cut to a screen's worth: a key that straddles the cut
// leaves no part of itself behind, wherever it stands.
TEST(DoctorReportTest, SecretsAreHiddenBeforeTheDetailIsCut) {
  const std::string key = "zvk_live_7f3a9c2e5b1d";
  const std::vector<std::string> secrets{key};
  for (std::size_t at = 380; at <= 410; ++at) {
    SCOPED_TRACE(at);
    CheckResult raw{"node key", CheckState::kFail, std::string(at, 'x') + key + " refused",
                    "replace " + key};
    const CheckResult shown = shown_check(raw, secrets);
    for (std::size_t n = 4; n <= key.size(); ++n) {
      ASSERT_EQ(shown.detail.find(key.substr(0, n)), std::string::npos) << shown.detail;
    }
    EXPECT_EQ(shown.advice, "replace ***");
    EXPECT_LE(shown.detail.size(), 404u);  // 400 characters and the mark of the cut
  }
  // Hidden before it is escaped: a secret with a character the report escapes is found too.
  const std::string odd = "pa\nss\"word";
  const CheckResult shown =
      shown_check(CheckResult{"engine", CheckState::kFail, "answer: " + odd, ""}, {odd});
  EXPECT_EQ(shown.detail, "answer: ***");
}

TEST_F(DoctorTest, AWellConfiguredNodePassesEveryCheckInOrder) {
  write_config(config);
  const DoctorReport report = run(/*deep=*/true);
  std::vector<std::string> names;
  for (const auto& c : report.checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"config file", "service secrets", "backend address",
                                             "backend TLS", "backend API", "node key", "engine",
                                             "models", "chat task", "completion task",
                                             "embedding task", "GPU", "credential store"}));
  for (const auto& c : report.checks) {
    if (c.name == "backend TLS") {
      EXPECT_EQ(c.state, CheckState::kSkipped) << c.detail;  // plain http on loopback
    } else if (c.name == "GPU") {
      EXPECT_EQ(c.state, CheckState::kWarn) << c.detail;
    } else {
      EXPECT_EQ(c.state, CheckState::kOk) << c.name << ": " << c.detail;
    }
  }
  EXPECT_TRUE(report.healthy());
  EXPECT_EQ(find(report, "node key").detail, "accepted by the backend");
  EXPECT_NE(find(report, "engine").detail.find("0.0.0-zv-devnet"), std::string::npos);
  const std::string text = format_report(report);
  EXPECT_NE(text.find("Everything the node needs holds (1 warning)."), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // The check took no task and left no connection open.
  EXPECT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 0; }, 5s));
}

// One fault at a time: the check that sees it fails (or warns) with what to do, the checks that
// depend on it are skipped, and the node is healthy only when nothing failed.
TEST_F(DoctorTest, EachFaultIsReportedByItsCheckWithWhatToDo) {
  const struct {
    const char* name;
    std::function<void(DoctorTest&, json&)> inject;  // may write the config itself
    const char* check;
    CheckState state;
    const char* detail_part;
    const char* advice_part;
    bool healthy;
  } cases[] = {
      {"a config others can read",
       [](DoctorTest& t, json& c) {
         t.write_config(c, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       },
       "config file", CheckState::kFail, "can be read by others (mode 0744)", "chmod 600", false},
      {"a broken config",
       [](DoctorTest& t, json&) {
         std::ofstream(t.path()) << "{\"backendUrl\": ";
         fs::permissions(t.path(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "config file", CheckState::kFail, "", "mend the file", false},
      {"a backend that is down", [](DoctorTest& t, json&) { t.backend.go_down(); }, "backend API",
       CheckState::kFail, "connection refused", "check that the backend runs", false},
      {"a backend that answers 503",
       [](DoctorTest& t, json&) {
         t.backend.script_http("/api/v1/health", devnet::Reply(503, "down for maintenance"));
       },
       "backend API", CheckState::kFail, "answered 503", "try again later", false},
      {"a refused key", [](DoctorTest& t, json&) { t.backend.refuse_keys(1, 4001); }, "node key",
       CheckState::kFail, "refused by the backend (close code 4001)", "remove apiKey", false},
      {"no key yet", [](DoctorTest&, json& c) { c.erase("apiKey"); }, "node key", CheckState::kWarn,
       "no key yet", "start the node", true},
      {"an engine that is down",
       [](DoctorTest& t, json& c) {
         c["aiEngine"]["ollamaUrl"] = testing::refused_base_url(t.rt.executor());
       },
       "engine", CheckState::kFail, "connection refused", "ollama serve", false},
      {"a chosen model that is not installed",
       [](DoctorTest&, json& c) {
         c["chosenModels"] = {"qwen2.5:0.5b", "mistral-huge"};
       },
       "models", CheckState::kFail, "chosen but not installed: mistral-huge",
       "ollama pull mistral-huge", false},
      {"the key in a drop-in every user can read",
       [](DoctorTest& t, json&) {
         const fs::path d = t.machine() / "etc/systemd/system/zorventis-agentd.service.d";
         fs::create_directories(d);
         std::ofstream(d / "override.conf") << "[Service]\nEnvironment=API_KEY=" << t.key << "\n";
         fs::permissions(d / "override.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
       },
       "service secrets", CheckState::kWarn,
       "API_KEY in /etc/systemd/system/zorventis-agentd.service.d/override.conf: every user can "
       "read it",
       "/etc/zorventis-agent/environment", true},
  };
  for (const auto& c : cases) {
    json cfg = config;
    write_config(cfg);
    c.inject(*this, cfg);
    if (std::string_view(c.name) != "a broken config" &&
        std::string_view(c.name) != "a config others can read") {
      write_config(cfg);
    }
    const DoctorReport report = run();
    const CheckResult& check = find(report, c.check);
    EXPECT_EQ(check.state, c.state) << c.name << ": " << check.detail;
    EXPECT_NE(check.detail.find(c.detail_part), std::string::npos)
        << c.name << ": " << check.detail;
    EXPECT_NE(check.advice.find(c.advice_part), std::string::npos)
        << c.name << ": " << check.advice;
    EXPECT_EQ(report.healthy(), c.healthy) << c.name;
    const std::string text = format_report(report);
    EXPECT_EQ(text.find(key), std::string::npos) << c.name << "\n" << text;
    if (c.state == CheckState::kFail) {
      EXPECT_NE(text.find("-> " + check.advice), std::string::npos) << text;
    }
    if (std::string_view(c.name) == "a backend that is down") {
      EXPECT_EQ(find(report, "node key").state, CheckState::kSkipped);
      backend.come_up();
    }
    if (std::string_view(c.check) == "config file") {
      EXPECT_EQ(report.checks.front().name, "config file");
      EXPECT_EQ(states(report).count("backend API"), 0u) << c.name;
    }
  }
}

TEST_F(DoctorTest, AnUntrustedBackendCertificateFailsTheTlsCheck) {
  devnet::FakeBackend::Options o;
  o.server.tls = devnet::TestCertificate::generate();
  devnet::FakeBackend secure(rt.executor(), o);
  config["backendUrl"] = secure.base_url();
  config["wsUrl"] = secure.ws_base_url();
  config["apiKey"] = secure.issue_key("node-doctor");
  write_config(config);

  const DoctorReport untrusted = run();
  EXPECT_EQ(find(untrusted, "backend address").state, CheckState::kOk);
  EXPECT_EQ(find(untrusted, "backend TLS").state, CheckState::kFail)
      << find(untrusted, "backend TLS").detail;
  EXPECT_NE(find(untrusted, "backend TLS").advice.find("certificate"), std::string::npos);
  EXPECT_EQ(find(untrusted, "backend API").state, CheckState::kSkipped);
  EXPECT_FALSE(untrusted.healthy());

  // Trusted, the same backend passes, its key included.
  const DoctorReport trusted = run(false, o.server.tls->ca_file);
  EXPECT_EQ(find(trusted, "backend TLS").state, CheckState::kOk)
      << find(trusted, "backend TLS").detail;
  EXPECT_EQ(find(trusted, "node key").state, CheckState::kOk) << find(trusted, "node key").detail;
}

// Behind a proxy the backend is checked through it, as the node reaches it: the name is the
// proxy's to resolve.
TEST_F(DoctorTest, BehindAProxyTheBackendIsCheckedThroughIt) {
  devnet::ConnectProxy::Options po;
  po.names = {{"backend.test", "127.0.0.1"}};
  devnet::ConnectProxy proxy(rt.executor(), po);
  const std::string proxy_url = proxy.url();
  testing::ScopedProxyEnvironment env({{"http_proxy", proxy_url}});
  config["backendUrl"] = "http://backend.test:" + std::to_string(backend.port());
  config["wsUrl"] = "ws://backend.test:" + std::to_string(backend.port());
  write_config(config);
  const DoctorReport report = run();
  EXPECT_TRUE(report.healthy()) << format_report(report);
  EXPECT_EQ(
      find(report, "backend address").detail,
      "backend.test port " + std::to_string(backend.port()) + ", through the proxy " + proxy_url);
  EXPECT_EQ(find(report, "node key").state, CheckState::kOk) << find(report, "node key").detail;
  EXPECT_EQ(proxy.tunnels().size(), 2u);  // the health check and the key's connection

  testing::ScopedProxyEnvironment::set({{"HTTP_PROXY", "socks5://127.0.0.1:1080"}});
  const DoctorReport unusable = run();
  EXPECT_EQ(find(unusable, "backend address").state, CheckState::kFail);
  EXPECT_NE(find(unusable, "backend address").detail.find("http_proxy is unusable"),
            std::string::npos);
}

// --deep sends one request of each type; a type the node offers must work, another only warns.
TEST_F(DoctorTest, DeepChecksFailOnlyForTheTypesTheNodeOffers) {
  config["capabilities"] = {"chat", "completion"};
  write_config(config);
  engine.script("/api/embeddings", devnet::Scripted::with_status(500));
  DoctorReport report = run(/*deep=*/true);
  EXPECT_EQ(find(report, "embedding task").state, CheckState::kWarn);
  EXPECT_TRUE(report.healthy());

  config["capabilities"] = {"chat", "completion", "embedding"};
  write_config(config);
  engine.script("/api/embeddings", devnet::Scripted::with_status(500));
  report = run(/*deep=*/true);
  EXPECT_EQ(find(report, "embedding task").state, CheckState::kFail);
  EXPECT_NE(find(report, "embedding task").advice.find("offers embedding tasks"),
            std::string::npos);
  EXPECT_FALSE(report.healthy());
}

}  // namespace
}  // namespace zv::daemon

namespace zv::daemon {
namespace {

// A graphics card under the machine's /sys as the kernel lays it out.
void add_card(const fs::path& sys, const std::string& card, const std::string& slot,
              const std::string& pci_id, const std::string& vram_bytes) {
  const fs::path device = sys / "devices" / "pci0000:00" / slot;
  fs::create_directories(device / "drm" / card);
  std::ofstream(device / "uevent")
      << "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_ID=" << pci_id << "\nPCI_SLOT_NAME=" << slot << "\n";
  std::ofstream(device / "mem_info_vram_total") << vram_bytes;
  std::ofstream(device / "mem_info_vram_used") << "1073741824";
  fs::create_symlink("../..", device / "drm" / card / "device");
  fs::create_directories(sys / "class" / "drm");
  fs::create_symlink(device / "drm" / card, sys / "class" / "drm" / card);
}

// The GPU check names every card, of any vendor; a machine with only a processor's graphics is
// told that models run on the CPU.
TEST_F(DoctorTest, TheGpuCheckNamesEveryCard) {
  write_config(config);
  add_card(machine() / "sys", "card0", "0000:0e:00.0", "1002:164E", "536870912");
  std::ofstream(machine() / "pci.ids") << "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                                          "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n";
  const DoctorReport integrated_only = run();
  const CheckResult& only_integrated = find(integrated_only, "GPU");
  EXPECT_EQ(only_integrated.state, CheckState::kWarn);
  EXPECT_EQ(only_integrated.detail,
            "AMD GPU 0x164e (integrated, shares system memory): no card of its own, models run "
            "on the CPU");
  add_card(machine() / "sys", "card1", "0000:03:00.0", "1002:744C", "25753026560");
  const DoctorReport report = run();
  const CheckResult& both = find(report, "GPU");
  EXPECT_EQ(both.state, CheckState::kOk);
  EXPECT_EQ(both.detail,
            "AMD Radeon RX 7900 XT/7900 XTX (24.0 GB, 23.0 GB free); AMD GPU 0x164e (integrated, "
            "shares system memory)");
}

}  // namespace
}  // namespace zv::daemon
