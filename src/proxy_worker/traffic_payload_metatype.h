#pragma once

// TrafficPayload as a Qt meta-type: both engines send it across threads on their
// traffic_signal. Kept apart from traffic_monitor.h, whose code must not see
// Qt's `emit` macro.
#include "proxy_worker/traffic_monitor.h"

#include <QMetaType>

Q_DECLARE_METATYPE(brinova::TrafficPayload)
