#pragma once

// Accessibility check for widget trees: what a screen-reader user meets.
// A page test calls accessibility_problems(page) and expects an empty list.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QSet>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace brinova::test {

namespace accessibility_detail {

// Roles a user operates; each must be named and must have an action.
inline bool is_interactive_role(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::EditableText:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::Link:
    case QAccessible::MenuItem:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::Tree:
        return true;
    default:
        return false;
    }
}

// Roles that act on a click: a focus action alone does not operate them.
inline bool is_click_role(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::Link:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

// Roles that say nothing about what a widget is or does.
inline bool is_anonymous_role(QAccessible::Role role) {
    return role == QAccessible::NoRole || role == QAccessible::Client ||
           role == QAccessible::Pane || role == QAccessible::Grouping || role == QAccessible::Window;
}

// Widgets a user operates, judged from the widget itself: buttons, anything that
// can be clicked (a leaf with a clicked signal, or a hand cursor), and anything
// that takes keyboard focus (plain scroll areas aside). A clickable container is
// spoken through its contents, which are checked on their own.
inline bool is_interactive_widget(const QWidget* w) {
    if (qobject_cast<const QAbstractButton*>(w)) return true;
    if ((w->metaObject()->indexOfSignal("clicked()") >= 0 || w->metaObject()->indexOfSignal("clicked(bool)") >= 0) &&
        w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty())
        return true;
    if (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor) return true;
    if (!(w->focusPolicy() & Qt::TabFocus)) return false;
    if (qobject_cast<const QAbstractScrollArea*>(w))
        return qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTextEdit*>(w) ||
               qobject_cast<const QPlainTextEdit*>(w);
    return true;
}

inline QString describe(const QWidget* w) {
    QString d = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) d += QStringLiteral(" '%1'").arg(w->objectName());
    return d;
}

inline QString describe(QAccessibleInterface* iface) {
    if (auto* w = qobject_cast<QWidget*>(iface->object())) return describe(w);
    if (iface->object()) return QString::fromLatin1(iface->object()->metaObject()->className());
    return QStringLiteral("item");
}

// The editor of a compound control (an editable combo box's line edit) shares
// its focus with the control and is spoken as part of it.
inline bool is_inner_editor(const QWidget* w) {
    const QWidget* p = w->parentWidget();
    const bool compound = qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p);
    return compound && (p->focusProxy() == w || w->focusProxy() == p);
}

inline QString path_of(const QStringList& path) { return path.join(QStringLiteral(" > ")); }

inline void walk(QAccessibleInterface* iface, const QWidget* root, QStringList path, QSet<const QObject*>& seen,
                 QStringList& problems, int depth) {
    if (!iface || !iface->isValid() || depth > 64) return;
    QObject* object = iface->object();
    auto* widget = qobject_cast<QWidget*>(object);
    const QAccessible::State state = iface->state();
    // Hidden parts are checked when they show; a root not shown yet counts as shown.
    if (widget ? (widget != root && !widget->isVisibleTo(root)) : state.invisible) return;
    if (object) seen.insert(object);

    const QAccessible::Role role = iface->role();
    const QString name = iface->text(QAccessible::Name).trimmed();
    const bool interactive = (is_interactive_role(role) || (widget && is_interactive_widget(widget))) &&
                             !(widget && is_inner_editor(widget));
    // The path keeps the named steps only, so a line stays readable.
    const QString step = name.isEmpty() ? describe(iface) : QStringLiteral("%1 \"%2\"").arg(describe(iface), name);
    const bool telling = !name.isEmpty() || (object && !object->objectName().isEmpty() &&
                                             !object->objectName().startsWith(QLatin1String("qt_")));

    if (interactive) {
        QStringList missing;
        if (is_anonymous_role(role)) missing << QStringLiteral("no role");
        if (name.isEmpty()) missing << QStringLiteral("no name");
        if (!state.disabled) {
            // A disabled control rightly offers no action.
            QAccessibleActionInterface* actions = iface->actionInterface();
            const QStringList names = actions ? actions->actionNames() : QStringList();
            if (role == QAccessible::List || role == QAccessible::Table || role == QAccessible::Tree) {
                // An item view is operated through its items.
            } else if (is_click_role(role)) {
                if (!names.contains(QAccessibleActionInterface::pressAction()) &&
                    !names.contains(QAccessibleActionInterface::toggleAction()) &&
                    !names.contains(QAccessibleActionInterface::showMenuAction()))
                    missing << QStringLiteral("no default action");
            } else if (names.isEmpty()) {
                missing << QStringLiteral("no default action");
            }
        }
        if (!missing.isEmpty())
            problems << QStringLiteral("%1: %2").arg(path_of(QStringList(path) << step), missing.join(QStringLiteral(", ")));
    }
    if (telling) path << step;
    // Item views list their cells as children; the cells of a large model are not
    // separate controls and are not walked one by one.
    const int count = iface->childCount();
    for (int i = 0; i < count && i < 4096; ++i) walk(iface->child(i), root, path, seen, problems, depth + 1);
}

// True when `w` is reached through a walked control it is an inner part of: the
// editor of a spin box or combo box, or a part Qt names "qt_...".
inline bool covered_by_ancestor(const QWidget* w, const QWidget* root, const QSet<const QObject*>& seen) {
    if (is_inner_editor(w) && seen.contains(w->parentWidget())) return true;
    if (!w->objectName().startsWith(QLatin1String("qt_"))) return false;
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (seen.contains(p)) return true;
        if (p == root) break;
    }
    return false;
}

}  // namespace accessibility_detail

// Walks the accessibility tree under `root` and lists every interactive widget
// that has no role, no name or no default action (one readable line each).
// An interactive widget that the tree never reaches is listed as well.
inline QStringList accessibility_problems(QWidget* root) {
    using namespace accessibility_detail;
    QStringList problems;
    if (!root) return {QStringLiteral("no widget to check")};
    QSet<const QObject*> seen;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(root);
    if (!top) return {QStringLiteral("%1: no accessibility interface").arg(describe(root))};
    walk(top, root, {}, seen, problems, 0);

    const QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // Another window (a dialog over the page) is checked on its own.
        if (seen.contains(w) || !w->isVisibleTo(root) || w->window() != root->window()) continue;
        // A scroll area's own furniture (scroll bars, a table's corner button) is
        // operated through the area; what sits in its viewport is checked.
        if (qobject_cast<QAbstractScrollArea*>(w->parentWidget())) continue;
        if (!is_interactive_widget(w) || covered_by_ancestor(w, root, seen)) continue;
        problems << QStringLiteral("%1%2: not in the accessibility tree")
                        .arg(describe(w),
                             w->accessibleName().isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(w->accessibleName()));
    }
    return problems;
}

}  // namespace brinova::test
