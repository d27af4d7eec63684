#pragma once

#include <QHash>
#include <QIcon>
#include <QStringList>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace brinova::kit {

class NavigationPushButton;
class NavigationToolButton;

// Where a navigation item goes in the pane.
enum class NavigationItemPosition { TOP, SCROLL, BOTTOM };

// The side navigation pane: a menu button that collapses it to icons, items
// in a top, a scrolling and a bottom area, and one selected item.
class NavigationInterface : public QWidget {
    Q_OBJECT
public:
    explicit NavigationInterface(QWidget* parent = nullptr);

    // Adds an item identified by routeKey; onClick runs when the user picks it.
    // Throws std::invalid_argument for an empty or already used routeKey.
    NavigationPushButton* addItem(const QString& routeKey, const QIcon& icon, const QString& text,
                                  std::function<void()> onClick = {}, bool selectable = true,
                                  NavigationItemPosition position = NavigationItemPosition::TOP);
    void setCurrentItem(const QString& routeKey);
    // Re-texts an item (its label, tool tip and spoken name); an unknown key does nothing.
    void setItemText(const QString& routeKey, const QString& text);
    QString currentRouteKey() const { return current_; }
    NavigationPushButton* widget(const QString& routeKey) const { return items_.value(routeKey); }
    QStringList routeKeys(NavigationItemPosition position) const;

    void setExpandWidth(int width);
    int expandWidth() const { return expand_width_; }
    // Shows or hides the return button, which goes back to the item chosen before.
    void setReturnButtonVisible(bool visible);
    bool isReturnButtonVisible() const;
    void setCompacted(bool compacted);
    bool isCompacted() const { return compacted_; }

    NavigationToolButton* menuButton;
    NavigationToolButton* returnButton;

signals:
    void currentItemChanged(const QString& routeKey);

private:
    void select(const QString& routeKey, bool from_user);
    QVBoxLayout* layout_for(NavigationItemPosition position) const;

    QVBoxLayout* top_layout_;
    QVBoxLayout* scroll_layout_;
    QVBoxLayout* bottom_layout_;
    QHash<QString, NavigationPushButton*> items_;
    QHash<QString, NavigationItemPosition> positions_;
    QStringList order_;
    QStringList history_;
    QString current_;
    int expand_width_ = 280;
    bool compacted_ = false;
};

}  // namespace brinova::kit
