// The client window's two status lines under its lists: each link with its coloured mark, state,
// round trip and jitter; and the routes that are up (channels, the other site, direct or
// relayed, since when). What does not fit is cut with "…"; the tooltip has it all.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <vector>

namespace brisel {

class LinkStatusStrip final : public QWidget {
    Q_OBJECT
public:
    struct Link {
        QColor mark;
        QString text;  // "Alpha direct 12.3 ms ±1.4 ms"
        friend bool operator==(const Link&, const Link&) = default;
    };

    explicit LinkStatusStrip(QWidget* parent = nullptr);

    // What the lines show; a change repaints.
    void setLines(std::vector<Link> links, std::vector<QString> routes);
    const std::vector<Link>& links() const { return links_; }
    const std::vector<QString>& routes() const { return routes_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Link> links_;
    std::vector<QString> routes_;
};

}  // namespace brisel
