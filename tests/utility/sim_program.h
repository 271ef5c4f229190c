#pragma once

// The kqr_sim program on a pty for tests and benchmarks of the utility; the
// path is the first line it prints. KQR_SIM_PROGRAM names the binary.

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

}  // namespace kqr
