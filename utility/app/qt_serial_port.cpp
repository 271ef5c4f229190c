#include "utility/app/qt_serial_port.h"

namespace kqr {
namespace {
constexpr int kWriteWaitMs = 500;
constexpr qint64 kQueueSize = 10000;
}  // namespace

QtSerialPort::QtSerialPort() : port_(std::make_unique<QSerialPort>()) {}

QtSerialPort::~QtSerialPort() {
    close();
}

bool QtSerialPort::open(const std::string& device) {
    if (port_->isOpen()) return true;
    port_->setPortName(QString::fromStdString(device));
    port_->setReadBufferSize(kQueueSize);
    // QSerialPort opens exclusively (lock file and TIOCEXCL on Unix, no sharing on Windows).
    if (!port_->open(QIODevice::ReadWrite)) {
        last_error_ = port_->errorString().toStdString();
        return false;
    }
    if (!port_->setBaudRate(QSerialPort::Baud115200) || !port_->setDataBits(QSerialPort::Data8)) {
        last_error_ = port_->errorString().toStdString();
        port_->close();
        return false;
    }
    // A pseudo-terminal (the simulator) has no modem lines; the lines matter
    // only on real hardware, so their failure does not refuse the port.
    port_->setDataTerminalReady(true);
    if (port_->flowControl() != QSerialPort::HardwareControl) port_->setRequestToSend(false);
    port_->clearError();
    last_error_.clear();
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

}  // namespace kqr
