/*
 * Walks all descendants, not just direct children, and cuts their signal connections and
 * event-filter link to the owner.
 */
#include "ui/kit/teardown.h"

#include <QObject>

namespace brinova::kit {

void detachChildren(QObject* owner) {
    if (!owner) return;
    const auto descendants = owner->findChildren<QObject*>();
    for (QObject* child : descendants) {
        QObject::disconnect(child, nullptr, owner, nullptr);
        child->removeEventFilter(owner);
    }
}

}  // namespace brinova::kit
