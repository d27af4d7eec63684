#pragma once

class QObject;

namespace brinova::kit {

// For a widget's destructor, before QWidget's own runs. That one still hides
// the widget and deletes its children, and a child losing its focus or going
// away then emits signals (a line edit's editingFinished) and sends events.
// The subclass is gone by then, so nothing of it may be called: this ends
// every connection from the owner's descendants to the owner, and removes the
// event filters the owner set on them.
void detachChildren(QObject* owner);

}  // namespace brinova::kit
