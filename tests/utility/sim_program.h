#pragma once

// The kqr_sim program on a pty for tests and benchmarks of the utility; the
// path is the first line it prints. KQR_SIM_PROGRAM names the binary, and
// KQR_TOOL_PROGRAM, where defined, kqr_tool.

#include <QProcess>
#include <QStringList>
#include <string>

namespace kqr {

class SimProgram {
  public:
    explicit SimProgram(const QStringList& arguments = {"--quiet", "--node", "1"}) {
        process_.start(KQR_SIM_PROGRAM, arguments);
        if (process_.waitForStarted(5000) && process_.waitForReadyRead(5000))
            path_ = QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    }
    ~SimProgram() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
    }
    const std::string& path() const { return path_; }

  private:
    QProcess process_;
    std::string path_;
};

#ifdef KQR_TOOL_PROGRAM
struct ToolProcess {
    int code = -1;  // -1: it did not end within the limit
    std::string out, err;
};

// Runs kqr_tool to its end with the given arguments.
inline ToolProcess run_tool_program(const QStringList& arguments, int limit_ms = 30000) {
    QProcess tool;
    tool.start(KQR_TOOL_PROGRAM, arguments);
    ToolProcess result;
    if (!tool.waitForFinished(limit_ms)) return result;
    result.code = tool.exitCode();
    result.out = tool.readAllStandardOutput().toStdString();
    result.err = tool.readAllStandardError().toStdString();
    return result;
}
#endif

}  // namespace kqr
