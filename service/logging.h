#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace kelm {

// Console and "<folder>/log.txt" from `level` up ("debug", "info", "warning"
// or "error"; anything else throws std::invalid_argument); the file turns over
// at local midnight into "log.txt.YYYY-MM-DD", the seven newest of those kept.
// Lines: "2024-03-05 09:07:03,123 unit: message". When standard output is the
// systemd journal's stream, its lines start with the level's syslog priority
// ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug), so the journal files
// them by level; the log file keeps the plain lines.
void setup_logging(const std::string& log_file, bool console = true,
                   const std::string& level = "debug");

// The level named by a KELM_LOG_LEVEL text; throws std::invalid_argument.
spdlog::level::level_enum log_level(const std::string& name);

// Whether standard output is the journal's stream (JOURNAL_STREAM names its
// device and inode; a pipe of ours inherited from the service is not).
bool stdout_is_journal();

// The format of every line: "2024-03-05 09:07:03,123 unit: message" and a line
// feed (the pattern "%Y-%m-%d %H:%M:%S,%e %n: %v", made faster).
std::unique_ptr<spdlog::formatter> line_formatter();

// The logger of a source unit (created on the shared sinks on first use).
std::shared_ptr<spdlog::logger> unit_logger(const std::string& unit);

// Removes all but the `keep` newest "<base>.YYYY-MM-DD" files beside base.
void prune_rotated_logs(const std::string& base, int keep);

}  // namespace kelm
