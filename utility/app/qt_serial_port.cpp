#include "utility/app/qt_serial_port.h"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kqr {
namespace {
constexpr int kWriteWaitMs = 500;
constexpr qint64 kQueueSize = 10000;
}  // namespace

QtSerialPort::QtSerialPort() : port_(std::make_unique<QSerialPort>()) {}

QtSerialPort::~QtSerialPort() {
    close();
}

void QtSerialPort::fail(const std::string& device) {
    failure_ = {device, port_->errorString().toStdString(), false, ""};
#ifndef _WIN32
    // A device that is no terminal (/dev/null, a file) says only "Inappropriate ioctl".
    if (failure_.reason == std::strerror(ENOTTY))
        failure_.reason = "not a serial port (" + failure_.reason + ")";
    // Qt reports a port held by another program and a port the user may not
    // use alike; the device's own permissions tell them apart.
    if (port_->error() == QSerialPort::PermissionError) {
        const bool usable = ::access(device.c_str(), R_OK | W_OK) == 0;
        failure_.no_access = !usable;
        if (usable) failure_.reason = "the port is in use by another program";
        struct stat info {};
        if (::stat(device.c_str(), &info) == 0)
            if (const group* g = ::getgrgid(info.st_gid)) failure_.owner_group = g->gr_name;
    }
#endif
}

bool QtSerialPort::open(const std::string& device) {
    if (port_->isOpen()) return true;
    port_->setPortName(QString::fromStdString(device));
    port_->setReadBufferSize(kQueueSize);
    // QSerialPort opens exclusively (lock file and TIOCEXCL on Unix, no sharing on Windows).
    if (!port_->open(QIODevice::ReadWrite)) {
        fail(device);
        return false;
    }
    if (!port_->setBaudRate(QSerialPort::Baud115200) || !port_->setDataBits(QSerialPort::Data8)) {
        fail(device);
        port_->close();
        return false;
    }
    // A pseudo-terminal (the simulator) has no modem lines; the lines matter
    // only on real hardware, so their failure does not refuse the port.
    port_->setDataTerminalReady(true);
    if (port_->flowControl() != QSerialPort::HardwareControl) port_->setRequestToSend(false);
    port_->clearError();
    failure_ = {};
    return true;
}

void QtSerialPort::close() {
    if (port_->isOpen()) port_->close();
}

bool QtSerialPort::is_open() const {
    return port_->isOpen();
}

int QtSerialPort::read(std::uint8_t* destination, int size) {
    if (!port_->isOpen()) return 0;
    // Line errors are dropped, not reported: the decoder rejects damaged lines.
    port_->clearError();
    // No event loop runs while a transaction waits, so let the port take in
    // what the driver holds without waiting.
    if (port_->bytesAvailable() == 0) port_->waitForReadyRead(0);
    const qint64 n = port_->read(reinterpret_cast<char*>(destination), size);
    return n > 0 ? static_cast<int>(n) : 0;
}

int QtSerialPort::write(const std::uint8_t* bytes, int length) {
    if (!port_->isOpen()) return 0;
    const qint64 n = port_->write(reinterpret_cast<const char*>(bytes), length);
    if (n <= 0) return 0;
    if (port_->bytesToWrite() > 0 && !port_->waitForBytesWritten(kWriteWaitMs)) return 0;
    return static_cast<int>(n);
}

PortOpenFailure last_open_failure(const SerialPort& port) {
    const auto* qt_port = dynamic_cast<const QtSerialPort*>(&port);
    return qt_port != nullptr ? qt_port->last_failure() : PortOpenFailure{};
}

std::string open_failure_text(const PortOpenFailure& failure) {
    if (failure.reason.empty()) return "";
    std::string text = failure.device + ": " + failure.reason;
    if (!failure.no_access) return text;
    const std::string group = failure.owner_group.empty() || failure.owner_group == "root"
                                  ? "dialout"
                                  : failure.owner_group;
    text += "\nThis user may not use the port. Add the user to the " + group +
            " group (sudo usermod -aG " + group +
            " $USER, then log in again), or install a udev rule that gives the port to that "
            "group, such as the toolset's 60-kelm-manager.rules.";
    return text;
}

}  // namespace kqr
