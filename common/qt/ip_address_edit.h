// An IPv4 address field as an IP address control shows it: four octet boxes separated by dots,
// digits only, at most 255 per box. Typing a dot, or a third digit, moves on to the next box;
// Backspace in an empty box goes back to the previous one. A blank box reads as 0.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>

class QLabel;
class QLineEdit;

namespace brisel {

class IpAddressEdit : public QFrame {
    Q_OBJECT
public:
    explicit IpAddressEdit(QWidget* parent = nullptr);

    // The address in network byte order.
    std::uint32_t address() const;
    // Shows the address (network byte order) in the four boxes.
    void setAddress(std::uint32_t addressNet);
    // The four boxes' texts joined by dots, as shown ("192.168.1.5").
    QString text() const;
    QLineEdit* box(int index) const { return boxes_.at(static_cast<std::size_t>(index)); }

signals:
    // The user changed a box; the whole address, network byte order.
    void addressEdited(std::uint32_t addressNet);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutBoxes();
    void boxEdited(int index);

    std::array<QLineEdit*, 4> boxes_{};
    std::array<QLabel*, 3> dots_{};
};

}  // namespace brisel
