#pragma once
// `zelk-bridge-connect doctor`: checks, hop by hop, the road from this PC to its databases (the data
// folder, the tunnel program, the service, then each connection) and names the first hop that fails.
// `--bundle FILE` also writes a support bundle: versions, connections, log tails and the report, with
// every secret taken out.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/history/history.hpp"
#include "core/store/store.hpp"

namespace zbc {

enum class HopOutcome { Ok, Failed, Note, Skipped };
std::string_view outcome_text(HopOutcome o);  // "ok", "failed", "note", "skipped"

// One checked hop. `hop` is a fixed key ("dataFolder", "tunnelProgram", "openFiles", "serviceName", "serviceReach",
// "serviceCertificate", "instance", "files", "tunnel", "link", "localPort", "database").
struct Finding {
    std::string hop;
    std::optional<std::string> connection;  // the connection's id, for the hops of one connection
    HopOutcome outcome = HopOutcome::Ok;
    std::string text;
};

struct DoctorReport {
    std::vector<Finding> findings;
    // Facts the support bundle carries besides the findings.
    std::optional<std::filesystem::path> folder;
    std::vector<Connection> connections;
    std::optional<Json> live;        // list_connections of the running instance
    std::string frpc_version;        // the tunnel program's own first line, when it gave one
    // Each connection's history file as it reads, and its last drop in words.
    std::map<std::string, std::vector<HistoryEntry>> histories;
    std::map<std::string, std::string> last_drops;
    [[nodiscard]] const Finding* first_failure() const;
};

// Runs every check. Blocking; prints nothing.
DoctorReport run_checks();

Json report_to_json(const DoctorReport& r);
std::string report_text(const DoctorReport& r);

// Writes the support bundle to `file`, a new file (mode 0600): never over an existing one.
Result<void> write_bundle(const std::filesystem::path& file, const DoctorReport& r);

// The command line: args start with "doctor". Exit 0 when every hop is fine, 1 when one failed, 2 on a
// usage error, 4 when the bundle could not be written.
int run_doctor(const std::vector<std::string>& args);

}  // namespace zbc
