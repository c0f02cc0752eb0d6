// An IPv4 address field of four octet boxes separated by dots, as an IP address control
// shows it: digits only, at most 255 per box; typing a dot or a third digit moves on to the
// next box, Backspace in an empty box goes back to the previous one.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>

class QLineEdit;
class QLabel;

namespace brisel {

class IpAddressEdit : public QFrame {
    Q_OBJECT
public:
    explicit IpAddressEdit(QWidget* parent = nullptr);

    // The address in network byte order; a blank box reads as 0.
    std::uint32_t address() const;
    // Shows the address (network byte order) in the four boxes.
    void setAddress(std::uint32_t addressNet);
    // The four boxes' texts joined by dots, as shown ("192.168.1.5").
    QString text() const;
    QLineEdit* box(int index) const { return boxes_.at(static_cast<std::size_t>(index)); }

signals:
    // The user changed a box.
    void addressEdited(std::uint32_t addressNet);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutBoxes();

    std::array<QLineEdit*, 4> boxes_{};
    std::array<QLabel*, 3> dots_{};
};

}  // namespace brisel
