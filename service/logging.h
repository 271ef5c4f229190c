#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace kelm {

// Console and "<folder>/log.txt" at debug level; the file turns over at local
// midnight into "log.txt.YYYY-MM-DD", the seven newest of those kept.
// Lines: "2024-03-05 09:07:03,123 unit: message".
void setup_logging(const std::string& log_file, bool console = true);

// The format of every line: "2024-03-05 09:07:03,123 unit: message" and a line
// feed (the pattern "%Y-%m-%d %H:%M:%S,%e %n: %v", made faster).
std::unique_ptr<spdlog::formatter> line_formatter();

// The logger of a source unit (created on the shared sinks on first use).
std::shared_ptr<spdlog::logger> unit_logger(const std::string& unit);

// Removes all but the `keep` newest "<base>.YYYY-MM-DD" files beside base.
void prune_rotated_logs(const std::string& base, int keep);

}  // namespace kelm
